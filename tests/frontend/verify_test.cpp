// What the verify command's report does where the real binary cannot
// show it: which keyserver URLs taken from a signature may be used, and
// the result of a signature tree of an ambiguous shape.
#include "frontend/verify.h"

#include <gtest/gtest.h>

#include <string>

#include "frontend/mainproc.h"
#include "openpgp/free-packet.h"
#include "openpgp/kbnode.h"
#include "openpgp/packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "tests/support/capture.h"

namespace ovk {
namespace {

TEST(VerifyTest, OnlyKeyserverUrlsOfKnownSchemesPass) {
  struct row {
    const char* url;
    bool ok;
  };
  const row rows[] = {
      {"hkp://keys.example.org", true},
      {"hkps://keys.example.org:443/pks", true},
      {"ldap://ldap.example.org", true},
      {"mailto:keys@example.org", true},
      {"keys.example.org", false},                      // no scheme
      {"x-evil://keys.example.org", false},             // no helper of that name
      {"../../../bin/sh://x", false},                   // a path, not a scheme
      {"hkp://keys.example.org\n[ORVIK:] GOODSIG", false},
      {"hkp://keys\x1b[1m.example.org", false},
      {"", false},
  };
  for (const row& r : rows) {
    test::fd_capture err(2);
    EXPECT_EQ(keyserver_url_acceptable(r.url), r.ok) << r.url;
    std::string log = err.release();
    if (r.ok) {
      EXPECT_EQ(log, "") << r.url;
    } else {
      EXPECT_NE(log.find("keyserver URL ignored: "), std::string::npos) << r.url;
      EXPECT_EQ(log.find('\x1b'), std::string::npos) << "the URL is shown escaped";
      EXPECT_EQ(log.find("\n[ORVIK:]"), std::string::npos) << "the URL is shown escaped";
    }
  }
}

packet* signature_packet() {
  auto* p = static_cast<packet*>(xmalloc(sizeof(packet)));
  init_packet(p);
  p->pkttype = PKT_SIGNATURE;
  p->pkt.signature = static_cast<signature*>(xcalloc(1, sizeof(signature)));
  p->pkt.signature->digest_algo = 2;
  return p;
}

// A tree whose signatures cannot be matched to their data is refused
// with an error code, never a zero without GOODSIG or ERRSIG.
TEST(VerifyTest, AnAmbiguousTreeIsAFailure) {
  packet_context c{};
  // A signature, the plaintext mark, and another signature after the
  // mark: which data each one covers is unclear.
  c.list = key_node_new(signature_packet());
  key_node_append(c.list, key_node_new(new_control_packet(CTRLPKT_PLAINTEXT_MARK, nullptr, 0)));
  key_node_append(c.list, key_node_new(signature_packet()));
  test::fd_capture err(2);
  EXPECT_EQ(check_and_report_signature(&c, c.list), ERR_UNEXPECTED_DATA);
  std::string log = err.release();
  EXPECT_NE(log.find("can't handle this ambiguous signature data"), std::string::npos) << log;
  EXPECT_EQ(log.find("Signature made"), std::string::npos) << log;
  key_node_release(c.list);
}

}  // namespace
}  // namespace ovk
