// Keyserver access against the helper stand-in: the option list, the key
// ID filter of receiving and sending, refreshing with a key's preferred
// keyserver, fetching URIs, and the fetches of the automatic key location
// (PKA, DNS CERT and LDAP by mail) with injected lookup answers.
#include "keymgmt/keyserver.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "frontend/services.h"
#include "keymgmt/import.h"
#include "keymgmt/keyserver-helper.h"
#include "runtime/dnslookup.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "tests/keymgmt/keyserver_fixture.h"

namespace ovk {
namespace {

using test::json_string;

constexpr char ERIN_FPR[] = "FE842F1511C2C2FF66D32EB4D3B9226E8F4B2415";

// Items are appended, so the list keeps the order of the initializer, and an empty initializer
// gives a null list. The caller owns the result; the tests hand it to a string_list_ptr.
string_list* list_of(std::initializer_list<const char*> items) {
  string_list* l = nullptr;
  for (const char* s : items) string_list_append(&l, s);
  return l;
}

class KeyserverAccessTest : public test::keyserver_home {
 protected:
  void SetUp() override {
    keyserver_home::SetUp();
    helpers.install("ovkkeys_hkp");
    helpers.install("ovkkeys_ldap");
    helpers.install("ovkkeys_curl");
  }
  void TearDown() override {
    // The injected answers outlive the test object, so they are withdrawn here; otherwise a later
    // test would still get them in its lookups.
    dnslookup_test_answers(nullptr, nullptr);
    keyserver_home::TearDown();
  }
  // Every GET answered with Erin's key.
  void answer_with_erin() {
    // Writing the table replaces the whole earlier one. A test that goes on to another command, as
    // the sending below does, has to set a new table first.
    helpers.table("{\"GET\": {\"reply\": \"VERSION 1\\n\\n\", \"reply_files\": [" +
                  json_string(test::data_path("import/sq-erin.cert")) + "]}}");
  }

};

TEST_F(KeyserverAccessTest, OptionList) {
  // The options are global. The saved word serves both to compare against after the parse and to
  // restore the state at the end.
  uint32_t import_before = opt.keyserver_import_options;
  test::fd_capture err(2);
  // Commas and blanks both separate items here, and the text is a writable array rather than a
  // literal.
  char text[] = "honor-http-proxy,no-repair-pks-subkey-bug use-temp-files keep-temp-files "
                "max-cert-size=500 timeout=5";
  EXPECT_EQ(keyserver_options_parse(text), 1);
  std::string log = err.release();
  EXPECT_NE(log.find("keyserver option `use-temp-files' is not used on this platform"),
            std::string::npos)
      << log;
  ASSERT_NE(opt.keyserver_other_options, nullptr);
  // "honor-http-proxy" is stored under its newer form "http-proxy". The entry right after it is
  // "timeout=5", so the items between them, which the parser handles itself, do not reach this
  // list.
  EXPECT_STREQ(opt.keyserver_other_options->text, "http-proxy");
  EXPECT_STREQ(opt.keyserver_other_options->next->text, "timeout=5");
  // "no-repair-pks-subkey-bug" may clear bit 0x02 and nothing else. The comparison holds whether
  // or not the bit was set before.
  EXPECT_EQ(opt.keyserver_import_options, import_before & ~0x02u);
  EXPECT_TRUE(opt.keyserver_options & KEYSERVER_KEEP_TEMP_FILES);
  EXPECT_EQ(keyserver_max_cert_size(), 500u);
  // A limit of 0 does not mean that nothing fits: it brings back the default size in place of the
  // 500 set above.
  char zero[] = "max-cert-size=0";
  (void)keyserver_options_parse(zero);
  EXPECT_EQ(keyserver_max_cert_size(), DEFAULT_MAX_CERT_SIZE);
  opt.keyserver_options &= ~KEYSERVER_KEEP_TEMP_FILES;
  opt.keyserver_import_options = import_before;
}

TEST_F(KeyserverAccessTest, BrokenHkpSchemeIsHkpWithItsHelperOption) {
  test::fd_capture err(2);
  keyserver_spec* spec = keyserver_spec_parse("x-broken-hkp://h.example", 1, nullptr, 0);
  std::string log = err.release();
  ASSERT_NE(spec, nullptr);
  EXPECT_STREQ(spec->scheme, "hkp");
  // The spec itself only says "hkp". What set the scheme apart is kept as an entry of the global
  // option list, and the log still names the scheme as it was written.
  ASSERT_NE(opt.keyserver_other_options, nullptr);
  EXPECT_STREQ(opt.keyserver_other_options->text, "broken-http-proxy");
  EXPECT_NE(log.find("x-broken-hkp"), std::string::npos) << log;
  keyserver_spec_free(spec);
}

TEST_F(KeyserverAccessTest, ReceiveAndSendTakeOnlyKeyIdsAndFingerprints) {
  keyserver("hkp://keys.example.org");
  answer_with_erin();
  string_list_ptr names(list_of({"Erin <erin@example.org>"}));
  {
    test::fd_capture err(2);
    // A user ID is skipped with a message and is no error: the result is 0 even though no usable
    // item is left, and the helper is not started at all.
    EXPECT_EQ(keyserver_receive_keys(names.get()), 0);
    EXPECT_NE(err.release().find("\"Erin <erin@example.org>\" not a key ID: skipping"),
              std::string::npos);
  }
  EXPECT_EQ(helpers.calls(), 0);

  // One bad item does not stop the others. Both good ones, a fingerprint and a short key ID,
  // travel in a single GET request, hence one call and not two.
  string_list_ptr ids(list_of({"bogus", ERIN_FPR, "0x8F4B2415"}));
  {
    test::fd_capture err(2);
    EXPECT_EQ(keyserver_receive_keys(ids.get()), 0);
  }
  ASSERT_EQ(helpers.calls(), 1);
  std::string req = helpers.request(0);
  EXPECT_NE(req.find("COMMAND GET\n"), std::string::npos) << req;
  EXPECT_NE(req.find("0x" + std::string(ERIN_FPR) + "\n"), std::string::npos) << req;
  EXPECT_NE(req.find("0x8F4B2415\n"), std::string::npos) << req;
  EXPECT_NE(ring_bytes().size(), 0u);  // Erin was imported

  // The name is skipped as in receiving. The key sent for the fingerprint is the one imported
  // above, so this part depends on the receive step having filled the ring.
  string_list_ptr send(list_of({"Erin", ERIN_FPR}));
  helpers.table("{\"SEND\": {\"reply\": \"VERSION 1\\n\\n\"}}");
  {
    test::fd_capture err(2);
    EXPECT_EQ(keyserver_send_keys(send.get()), 0);
  }
  // Calls are counted over the whole test and numbered from 0, so the second call is request 1.
  ASSERT_EQ(helpers.calls(), 2);
  req = helpers.request(1);
  EXPECT_NE(req.find("COMMAND SEND\n"), std::string::npos) << req;
  EXPECT_NE(req.find("-----BEGIN PGP PUBLIC KEY BLOCK-----"), std::string::npos) << req;
}

TEST_F(KeyserverAccessTest, FetchUrisAndSingleFetches) {
  answer_with_erin();
  string_list_ptr uris(list_of({"not a uri", "hkp://one.example/path"}));
  {
    test::fd_capture err(2);
    // The unparsable URI costs a warning only; the loop goes on to the next one and the result
    // stays 0.
    EXPECT_EQ(keyserver_fetch_uris(uris.get()), 0);
    EXPECT_NE(err.release().find("WARNING: unable to parse URI not a uri"), std::string::npos);
  }
  ASSERT_EQ(helpers.calls(), 1);
  EXPECT_NE(helpers.request(0).find("HOST one.example\n"), std::string::npos);

  uint8_t fpr[20] = {};
  // The length is checked as well as the bytes: 19 is refused with -1.
  EXPECT_EQ(keyserver_fetch_fingerprint(fpr, 19, nullptr), -1);

  // Without a keyserver the helper layer says so.
  uint32_t kid[2] = {0xD3B9226E, 0x8F4B2415};
  test::fd_capture err(2);
  // The two words are the last 16 hex digits of ERIN_FPR, high half first. This test configures no
  // keyserver, so the call fails before it has a host to ask.
  EXPECT_EQ(keyserver_fetch_keyid(kid, nullptr), ERR_BAD_URI);
  EXPECT_NE(err.release().find("no keyserver known"), std::string::npos);
}

TEST_F(KeyserverAccessTest, LdapByMailAskIsForTheDomainsKeysHost) {
  unsigned char* fpr = nullptr;
  size_t len = 0;
  // Without an "@" there is no domain to form a host from. The call fails before a helper runs,
  // which is why the count below is 1 after both lookups.
  EXPECT_EQ(keyserver_ldap_lookup_mail("no-at-sign", &fpr, &len), ERR_GENERAL);
  helpers.table("{\"GETNAME\": {\"reply\": \"VERSION 1\\n\\n\", \"reply_files\": [" +
                json_string(test::data_path("import/sq-erin.cert")) + "]}}");
  {
    test::fd_capture err(2);
    EXPECT_EQ(keyserver_ldap_lookup_mail("erin@example.org", &fpr, &len), 0);
  }
  ASSERT_EQ(helpers.calls(), 1);
  EXPECT_NE(helpers.argv(0)[0].find("ovkkeys_ldap"), std::string::npos);
  std::string req = helpers.request(0);
  EXPECT_NE(req.find("HOST keys.example.org\n"), std::string::npos) << req;
  EXPECT_NE(req.find("COMMAND GETNAME\n\nerin@example.org\n"), std::string::npos) << req;
  xfree(fpr);
}

// Shared by the answer functions below, which take no context argument. A test must fill it before
// it installs them.
uint8_t injected_fpr[20];

// The fingerprint goes into the caller's 20 byte buffer, while the returned URI is allocated and
// passes to the caller.
char* pka_answer(const char*, unsigned char* fingerprint) {
  std::memcpy(fingerprint, injected_fpr, 20);
  return xstrdup("hkp://pka.example");
}

// Answers for the dotted name only, so a lookup with the "@" left in would find nothing. Here the
// fingerprint is allocated too, unlike in the PKA answer; the result 2 marks an answer that
// carries a fingerprint.
int cert_fpr_with_url(const char* name, size_t, iobuf**, unsigned char** fingerprint,
                      size_t* length, char** url) {
  if (std::strcmp(name, "erin.example.org")) return -1;
  *fingerprint = static_cast<unsigned char*>(xmalloc(20));
  std::memcpy(*fingerprint, injected_fpr, 20);
  *length = 20;
  *url = xstrdup("hkp://cert.example");
  return 2;
}

// The same kind of answer with a null URL, which leaves the choice of the server to the
// configuration.
int cert_fpr_only(const char*, size_t, iobuf**, unsigned char** fingerprint, size_t* length,
                  char** url) {
  *fingerprint = static_cast<unsigned char*>(xmalloc(20));
  std::memcpy(*fingerprint, injected_fpr, 20);
  *length = 20;
  *url = nullptr;
  return 2;
}

TEST_F(KeyserverAccessTest, PkaAndDnsCertAnswersLeadToFetchesByFingerprint) {
  // The bytes run from A0 to B3 and are not those of Erin's key, though the helper answers with
  // her key. The checks are thus about which fingerprint is asked for and handed back.
  for (int i = 0; i < 20; i++) injected_fpr[i] = static_cast<uint8_t>(0xA0 + i);
  answer_with_erin();
  std::string hex;
  for (uint8_t b : injected_fpr) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", b);
    hex += h;
  }
  unsigned char* fpr = nullptr;
  size_t len = 0;
  // No answer: nothing is fetched.
  EXPECT_EQ(keyserver_fetch_pka("erin@example.org", &fpr, &len), -1);
  // The two lookups report a missing answer differently, -1 for PKA and 1 for DNS CERT.
  EXPECT_EQ(keyserver_fetch_dns_cert("erin@example.org", &fpr, &len), 1);
  EXPECT_EQ(helpers.calls(), 0);

  dnslookup_test_answers(pka_answer, cert_fpr_with_url);
  {
    test::fd_capture err(2);
    EXPECT_EQ(keyserver_fetch_pka("erin@example.org", &fpr, &len), 0);
  }
  ASSERT_EQ(helpers.calls(), 1);
  EXPECT_NE(helpers.request(0).find("HOST pka.example\n"), std::string::npos);
  EXPECT_NE(helpers.request(0).find("0x" + hex + "\n"), std::string::npos);
  ASSERT_EQ(len, 20u);
  EXPECT_EQ(std::memcmp(fpr, injected_fpr, 20), 0);
  // The fingerprint belongs to the caller. It is freed here because the next lookup stores a new
  // pointer in the same variable.
  xfree(fpr);

  // The last "@" of the name becomes a dot for the lookup.
  {
    test::fd_capture err(2);
    EXPECT_EQ(keyserver_fetch_dns_cert("erin@example.org", &fpr, &len), 0);
  }
  ASSERT_EQ(helpers.calls(), 2);
  EXPECT_NE(helpers.request(1).find("HOST cert.example\n"), std::string::npos);
  xfree(fpr);

  // A fingerprint alone goes to the configured keyserver, or nowhere.
  dnslookup_test_answers(nullptr, cert_fpr_only);
  {
    test::fd_capture err(2);
    EXPECT_EQ(keyserver_fetch_dns_cert("erin@example.org", &fpr, &len), 1);
    EXPECT_NE(err.release().find("no keyserver known (use option --keyserver)"),
              std::string::npos);
  }
  keyserver("hkp://configured.example");
  {
    test::fd_capture err(2);
    EXPECT_EQ(keyserver_fetch_dns_cert("erin@example.org", &fpr, &len), 0);
  }
  // The count went from 2 to 3, so the attempt without a keyserver started no helper.
  ASSERT_EQ(helpers.calls(), 3);
  EXPECT_NE(helpers.request(2).find("HOST configured.example\n"), std::string::npos);
  xfree(fpr);
}

}  // namespace
}  // namespace ovk
