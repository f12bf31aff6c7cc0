/*
 * Answers questions about a key's owner trust and validity from the trust database and stores
 * changes to owner trust. Open parameters and trusted key IDs are collected first in one shared
 * state struct; the first init_trustdb then opens the database and builds the list of ultimately
 * trusted keys. Lookups by key open the database on demand through trustdb_find_trust_record.
 * Validity is not computed here but read from the valid records chained to a trust record, so a
 * change of owner trust marks the database for revalidation, and a pending flag travels with
 * validity values until a pass clears it.
 */
#include "openpgp/trustdb.h"

#include <cstring>

#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "openpgp/keyid.h"
#include "openpgp/keydesc.h"
#include "openpgp/packet.h"
#include "openpgp/tdbio.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

struct trustdb_state {
  // Set at the start of init_trustdb, so nested calls return at once.
  bool initialised;
  int level;
  char* name;  // owned
  // In the order found; filled only at open level 1 under a validating model.
  trust_key_item* ultimate;
  // Newest first, because entries are pushed at the head; init_trustdb moves them to the ultimate
  // list.
  trust_key_item* pending;
  // Set by owner-trust changes, by options that differ from the database, and by an overdue check
  // that may not run automatically.
  bool pending_check;
  // Set once the due date has been looked at, even when nothing was due.
  bool stale_check_done;
};

trustdb_state st;

bool keyid_equal(const uint32_t* a, const uint32_t* b) { return a[0] == b[0] && a[1] == b[1]; }

trust_key_item* find_item(trust_key_item* list, const uint32_t* keyid) {
  for (; list; list = list->next)
    if (keyid_equal(list->keyid, keyid)) return list;
  return nullptr;
}

// Appends so that the list keeps the order in which the keys were found.
void append_ultimate(const uint32_t* keyid) {
  trust_key_item* k = trust_key_item_new();
  k->ownertrust = TRUST_VALUE_ULTIMATE;
  k->keyid[0] = keyid[0];
  k->keyid[1] = keyid[1];
  // Following the address of each next pointer lets an empty list and a filled one be extended by
  // the same assignment.
  trust_key_item** at = &st.ultimate;
  while (*at) at = &(*at)->next;
  *at = k;
}

// TRUST_MODEL_AUTO answers false here, so the question is meaningful only after init_trustdb has
// replaced it by a concrete model.
bool validating_model() {
  return opt.trust_model == TRUST_MODEL_CLASSIC || opt.trust_model == TRUST_MODEL_PGP;
}

void load_ultimate_from_db() {
  tdb_record rec;
  // Record 0 is the version record, so the scan starts at 1; it ends at the first record that
  // cannot be fetched.
  for (uint32_t n = 1; !tdbio_fetch_record(n, &rec, 0); n++) {
    if (rec.rectype != TDB_REC_TRUST) continue;
    // The flag bits are masked off, so a disabled ultimate key (0x86) still counts: 0x86 & 0x0f is
    // 6.
    if ((rec.r.trust.ownertrust & TRUST_VALUE_MASK) != TRUST_VALUE_ULTIMATE) continue;
    const unsigned char* f = rec.r.trust.fingerprint;
    // trustdb_store_ownertrust pads a 16-byte fingerprint with zeros, so four zero bytes at the
    // end select the shorter length.
    size_t len = (f[16] | f[17] | f[18] | f[19]) ? 20 : 16;
    uint32_t kid[2];
    keyid_from_fingerprint(f, len, kid);
    if (find_item(st.ultimate, kid)) {
      log_info(_("key %s occurs more than once in the trustdb\n"), keystr(kid));
      continue;
    }
    append_ultimate(kid);
    if (opt.verbose > 1) log_info(_("key %s: accepted as trusted key\n"), keystr(kid));
  }
}

void take_pending_keys() {
  for (trust_key_item* k = st.pending; k; k = k->next) {
    // Covers keys already loaded from the database as well as an ID queued twice; neither causes a
    // second write.
    if (find_item(st.ultimate, k->keyid)) continue;
    // The ID joins the list before the key lookup, so it counts as ultimate in this run even if no
    // public key is found and nothing can be stored.
    append_ultimate(k->keyid);
    if (opt.verbose > 1) log_info(_("key %s: accepted as trusted key\n"), keystr(k->keyid));
    public_key pk{};
    if (getkey_find_pubkey(&pk, k->keyid)) {
      log_info(_("key %s: no public key for trusted key - skipped\n"), keystr(k->keyid));
    } else {
      unsigned old = trustdb_read_ownertrust(&pk);
      // Only the value bits change: an old byte of 0x84 becomes 0x80 | 6 = 0x86, which keeps the
      // disabled flag.
      trustdb_store_ownertrust(&pk, (old & ~unsigned(TRUST_VALUE_MASK)) | TRUST_VALUE_ULTIMATE);
      release_public_key_fields(&pk);
    }
    log_info(_("key %s marked as ultimately trusted\n"), keystr(k->keyid));
  }
  // The ultimate list holds its own items, so the whole pending chain can go.
  trust_key_list_free(st.pending);
  st.pending = nullptr;
}

// The owner-trust byte and the minimum owner trust, 0 and 0 without a
// trust record.
void read_trust_bytes(public_key* pk, unsigned* ownertrust, unsigned* min_ownertrust) {
  tdb_record rec;
  // Nonzero can only mean "no record" here, since other failures end the program inside the call.
  if (trustdb_find_trust_record(pk, &rec)) {
    *ownertrust = *min_ownertrust = 0;
    return;
  }
  *ownertrust = rec.r.trust.ownertrust;
  *min_ownertrust = rec.r.trust.min_ownertrust;
}

// Takes the larger of the two trusts. The mask comes first, or the disabled bit would win the
// comparison: byte 0x84 with minimum 5 compares 4 with 5 and gives 5.
unsigned effective_ownertrust(public_key* pk) {
  unsigned v, m;
  read_trust_bytes(pk, &v, &m);
  v &= TRUST_VALUE_MASK;
  return v > m ? v : m;
}

// The validity of the user ID with that name hash, or (namehash NULL) the
// highest over the key's user IDs; 0 without valid records.
unsigned stored_validity(const tdb_record& trust, const uint8_t* namehash) {
  unsigned best = 0;
  uint32_t steps = 0;
  for (uint32_t n = trust.r.trust.validlist; n;) {
    tdb_record v;
    // The step counter must live across the whole walk, as it is what stops a chain that loops.
    trustdb_read_valid_step(n, &steps, &v);
    unsigned value = v.r.valid.validity & TRUST_VALUE_MASK;
    if (namehash) {
      if (!memcmp(v.r.valid.namehash, namehash, 20)) return value;
    } else if (value > best) {
      best = value;
    }
    n = v.r.valid.next;
  }
  // With a name hash this is reached only when no record matched, and best is then still 0.
  return best;
}

// Opens the database; under a model without validation logs `note` with
// the model's name and answers false.
bool validates_or_notes(const char* note) {
  // Must precede the model test, because opening the database is what resolves TRUST_MODEL_AUTO.
  init_trustdb();
  if (validating_model()) return true;
  // The note itself is the format string, so it needs exactly one %s for the model name.
  log_info(note, trust_model_name(opt.trust_model));
  return false;
}

// Only batch mode without an assumed yes respects the due date; otherwise the pass runs at once. A
// date of 0 means no check is scheduled, while the 1 set by trustdb_mark_for_revalidation lies in
// the past and lets the pass run.
void check_due_or_validate() {
  if (opt.batch && !opt.answer_yes) {
    uint32_t due = tdbio_get_next_check();
    if (!due) {
      log_info(_("no need for a trustdb check\n"));
      return;
    }
    if (due > current_time()) {
      log_info(_("next trustdb check due at %s\n"), utc_date_string(due));
      return;
    }
  }
  (void)trustdb_run_validation(0);  // a failed search is logged by the pass
}

}  // namespace

// Zeroed memory gives a null next pointer and a null regexp, so a fresh item is already a valid
// list of one.
trust_key_item* trust_key_item_new() { return static_cast<trust_key_item*>(xmalloc_zeroed(sizeof(trust_key_item))); }

void trust_key_list_free(trust_key_item* list) {
  while (list) {
    trust_key_item* next = list->next;
    xfree(list->trust_regexp);
    xfree(list);
    list = next;
  }
}

// ---- values and names ----

const char* trust_value_name(int value) {
  switch (value & TRUST_VALUE_MASK) {
    case TRUST_VALUE_UNKNOWN: return _("unknown");
    case TRUST_VALUE_EXPIRED: return _("expired");
    case TRUST_VALUE_UNDEFINED: return _("undefined");
    case TRUST_VALUE_NEVER: return _("never");
    case TRUST_VALUE_MARGINAL: return _("marginal");
    case TRUST_VALUE_FULL: return _("full");
    case TRUST_VALUE_ULTIMATE: return _("ultimate");
    default: return "err";
  }
}

int trust_value_letter(int value) {
  // Indexed by trust value from 0 to 6, so the order must follow the TRUST_VALUE constants: 4
  // gives 'm', 6 gives 'u'.
  static constexpr char letters[] = "-eqnmfu";
  int v = value & TRUST_VALUE_MASK;
  return v <= TRUST_VALUE_ULTIMATE ? letters[v] : '?';
}

int trust_value_from_name(const char* text) {
  // The order must match the consecutive values from TRUST_VALUE_UNDEFINED on: "full" at index 3
  // gives 2 + 3 = 5. "unknown" and "expired" are not accepted as input.
  static constexpr const char* names[] = {"undefined", "never", "marginal", "full", "ultimate"};
  if (!text) return -1;
  for (int i = 0; i < 5; i++)
    if (!ascii_strcasecmp(text, names[i])) return TRUST_VALUE_UNDEFINED + i;
  return -1;
}

const char* trust_model_name(int model) {
  switch (model) {
    case TRUST_MODEL_CLASSIC: return "classic";
    case TRUST_MODEL_PGP: return "PGP";
    case TRUST_MODEL_EXTERNAL: return "external";
    case TRUST_MODEL_ALWAYS: return "always";
    case TRUST_MODEL_DIRECT: return "direct";
    default: return "unknown";
  }
}

// ---- start-up ----

int trustdb_set_open_params(int level, const char* name) {
  if (st.initialised) return 0;
  st.level = level;
  xfree(st.name);
  // A private copy, so the caller keeps ownership of its string.
  st.name = name ? xstrdup(name) : nullptr;
  return 0;
}

const char* trustdb_open_name() { return st.name; }

// Only queues the ID and touches no database, so it can be called before the database is open.
void trustdb_add_trusted_keyid(const uint32_t* keyid) {
  trust_key_item* k = trust_key_item_new();
  k->keyid[0] = keyid[0];
  k->keyid[1] = keyid[1];
  k->next = st.pending;
  st.pending = k;
}

void trustdb_add_trusted_key_string(const char* text) {
  key_search_desc desc;
  // An entry of any other form is logged and dropped, and the caller carries on without it.
  if (getkey_spec_to_desc(text, &desc) != DESC_MODE_LONG_KEYID) {
    char* shown = escape_string_dup(text, strlen(text), 0);
    log_error(_("`%s' is not a valid long keyID\n"), shown);
    xfree(shown);
    return;
  }
  trustdb_add_trusted_keyid(desc.keyid);
}

void init_trustdb() {
  if (st.initialised) return;
  // Must be set before the work below: take_pending_keys reads and stores owner trust, which calls
  // init_trustdb again and would otherwise recurse without end.
  st.initialised = true;
  if (st.level < 0 || st.level > 1) log_bug_here("open level 0 or 1");
  if (tdbio_select_database(st.name, st.level))
    log_fatal(_("can't init trustdb: %s\n"), error_code_text(ERR_TRUST_DATABASE));
  if (opt.trust_model == TRUST_MODEL_AUTO) {
    opt.trust_model = tdbio_get_trust_model();
    // The database may only name classic, PGP or external; a stored 3 or higher falls back to PGP.
    if (opt.trust_model > TRUST_MODEL_EXTERNAL) {
      log_info(_("unable to use unknown trust model (%d) - assuming %s trust model\n"),
               opt.trust_model, "PGP");
      opt.trust_model = TRUST_MODEL_PGP;
    }
    if (opt.verbose) log_info(_("using %s trust model\n"), trust_model_name(opt.trust_model));
  }
  // Without validation, neither the ultimate keys nor the stored options matter.
  if (!validating_model()) return;
  if (st.level == 1 && !st.ultimate) {
    // Stored keys load first, so that a pending key already marked ultimate is recognised and its
    // record is not written again.
    load_ultimate_from_db();
    take_pending_keys();
  }
  // Only notes that a check is needed; the pass itself is left to a later call.
  if (!tdbio_options_match()) st.pending_check = true;
}

void trustdb_version_info(int* model, uint32_t* created, uint32_t* next_check, int* marginals,
                          int* completes, int* cert_depth) {
  init_trustdb();
  tdb_record rec;
  trustdb_read_record_or_die(0, &rec, TDB_REC_VERSION);
  if (model) *model = rec.r.ver.trust_model;
  if (created) *created = rec.r.ver.created;
  if (next_check) *next_check = rec.r.ver.next_check;
  if (marginals) *marginals = rec.r.ver.marginals;
  if (completes) *completes = rec.r.ver.completes;
  if (cert_depth) *cert_depth = rec.r.ver.cert_depth;
}

trust_key_item* trustdb_ultimate_keys() { return st.ultimate; }

// Does not open the database, so before init_trustdb the list is empty and the answer is false.
bool trustdb_is_ultimate_keyid(const uint32_t* keyid) { return find_item(st.ultimate, keyid); }

// ---- shared helpers ----

void trustdb_read_record_or_die(uint32_t recnum, tdb_record* rec, int rectype) {
  int rc = tdbio_fetch_record(recnum, rec, rectype);
  if (rc) {
    log_error(_("trust record %lu, req type %d: read failed: %s\n"), (unsigned long)recnum,
              rectype, error_code_text(rc));
    // Does not return, which is why callers use the record without checking for an error.
    tdbio_report_corrupt();
  }
  if (rec->rectype != rectype) {
    log_error(_("trust record %lu is not of requested type %d\n"), (unsigned long)rec->recnum,
              rectype);
    tdbio_report_corrupt();
  }
}

void trustdb_read_valid_step(uint32_t recnum, uint32_t* steps, tdb_record* rec) {
  // A chain without a loop cannot take more steps than there are records: in a file of 5, the
  // sixth step ends the program. Callers must stop at a next number of 0 themselves, since record
  // 0 is not a valid record.
  if (++*steps > tdbio_record_count()) {
    log_error(_("%s: valid list chain loops at record %lu\n"), tdbio_database_name(),
              (unsigned long)recnum);
    tdbio_report_corrupt();
  }
  trustdb_read_record_or_die(recnum, rec, TDB_REC_VALID);
}

void trustdb_flush_or_die() {
  int rc = tdbio_flush_cache();
  if (rc) {
    log_error(_("trustdb: sync failed: %s\n"), error_code_text(rc));
    cleanup_and_exit(2);
  }
}

int trustdb_find_trust_record(public_key* pk, tdb_record* rec) {
  init_trustdb();
  int rc = tdbio_find_trust_by_key(pk, rec);
  // A missing record is an ordinary answer that callers handle; only other errors are fatal.
  if (rc == -1) return -1;
  if (rc) {
    log_error(_("trustdb: searching trust record failed: %s\n"), error_code_text(rc));
    tdbio_report_corrupt();
  }
  if (rec->rectype != TDB_REC_TRUST) {
    log_error(_("trustdb: record %lu is not a trust record\n"), (unsigned long)rec->recnum);
    tdbio_report_corrupt();
  }
  return 0;
}

void trustdb_write_record_or_die(const tdb_record* rec) {
  int rc = tdbio_write_record(rec);
  if (rc) {
    log_error(_("trust record %lu, type %d: write failed: %s\n"), (unsigned long)rec->recnum,
              rec->rectype, error_code_text(rc));
    tdbio_report_corrupt();
  }
}

// ---- owner trust ----

unsigned trustdb_read_ownertrust(public_key* pk) {
  unsigned v, m;
  read_trust_bytes(pk, &v, &m);
  return v;
}

unsigned trustdb_read_min_ownertrust(public_key* pk) {
  unsigned v, m;
  read_trust_bytes(pk, &v, &m);
  return m;
}

// Replaces the whole byte, flags included, so a caller that wants to keep the disabled bit must
// merge it into the value first, as take_pending_keys does.
void trustdb_store_ownertrust(public_key* pk, unsigned value) {
  tdb_record rec;
  if (trustdb_find_trust_record(pk, &rec)) {
    if (opt.debug & DBG_TRUST_VALUE) log_debug("insert ownertrust %u\n", value);
    // Clearing the record gives the new key an empty valid list, no minimum owner trust and zero
    // padding behind a short fingerprint.
    memset(&rec, 0, sizeof rec);
    rec.rectype = TDB_REC_TRUST;
    rec.recnum = tdbio_alloc_recnum();
    unsigned char fpr[20];
    size_t len = 0;
    fingerprint_from_public_key(pk, fpr, &len);
    memcpy(rec.r.trust.fingerprint, fpr, len < 20 ? len : 20);
  } else {
    if (opt.debug & DBG_TRUST_VALUE)
      log_debug("update ownertrust from %u to %u\n", rec.r.trust.ownertrust, value);
    // An unchanged value causes no write and no revalidation.
    if (rec.r.trust.ownertrust == value) return;
  }
  rec.r.trust.ownertrust = static_cast<unsigned char>(value);
  trustdb_write_record_or_die(&rec);
  trustdb_mark_for_revalidation();
  st.pending_check = true;
  // trustdb_mark_for_revalidation flushes only when the next check date changed, so the record
  // needs this flush in the other case.
  trustdb_flush_or_die();
}

int trustdb_clear_ownertrust(public_key* pk) {
  tdb_record rec;
  if (trustdb_find_trust_record(pk, &rec)) return 0;
  if (opt.debug & DBG_TRUST_VALUE) {
    log_debug("clearing ownertrust (old value %u)\n", rec.r.trust.ownertrust);
    log_debug("clearing min_ownertrust (old value %u)\n", rec.r.trust.min_ownertrust);
  }
  // Nothing to clear, so no write and no needless revalidation. Otherwise the whole byte goes to
  // 0, the disabled flag included.
  if (!rec.r.trust.ownertrust && !rec.r.trust.min_ownertrust) return 0;
  rec.r.trust.ownertrust = 0;
  rec.r.trust.min_ownertrust = 0;
  trustdb_write_record_or_die(&rec);
  trustdb_mark_for_revalidation();
  st.pending_check = true;
  trustdb_flush_or_die();
  return 1;
}

int trustdb_key_disabled(public_key* pk) {
  // The cache holds 0 for not yet known, 1 for enabled and 2 for disabled. A key without a trust
  // record is not cached, so a record created later is still noticed.
  if (pk->disabled) return pk->disabled == 2;
  tdb_record rec;
  if (trustdb_find_trust_record(pk, &rec)) return 0;
  bool disabled = rec.r.trust.ownertrust & OWNERTRUST_FLAG_DISABLED;
  pk->disabled = disabled ? 2 : 1;
  return disabled;
}

int trustdb_ownertrust_letter(public_key* pk) { return trust_value_letter(int(effective_ownertrust(pk))); }

const char* trustdb_ownertrust_name(public_key* pk) { return trust_value_name(int(effective_ownertrust(pk))); }

// ---- validity ----

unsigned trustdb_key_validity(public_key* pk, user_id* uid) {
  if (uid) (void)user_id_namehash(uid);  // computed once, read below
  init_trustdb();
  // May run a validation pass, so it has to come before any record is read for the answer.
  trustdb_check_if_stale();

  uint32_t kid[2];
  keyid_from_public_key(pk, kid);
  // Zeroed so that after a failed lookup the revocation and expiry tests below read as unset.
  public_key fetched{};
  public_key* main_pk = pk;
  bool have_main = true;
  // A key ID that differs from the primary one marks a subkey; trust is recorded for the primary
  // key, which must then be fetched.
  if (!keyid_equal(pk->primary_keyid, kid)) {
    main_pk = &fetched;
    int rc = getkey_find_pubkey(&fetched, pk->primary_keyid);
    if (rc) {
      char primary[40];
      // The first result is copied before keystr runs again, so the message does not rely on both
      // results staying intact together.
      snprintf(primary, sizeof primary, "%s", keystr(pk->primary_keyid));
      log_error(_("error getting main key %s of subkey %s: %s\n"), primary, keystr(kid),
                error_code_text(rc));
      have_main = false;
    }
  }

  unsigned validity = 0;
  if (have_main) {
    tdb_record trust;
    if (opt.trust_model == TRUST_MODEL_DIRECT) {
      // In this model the owner-trust byte itself, flags included, serves as the validity.
      validity = trustdb_read_ownertrust(main_pk);
    } else if (!trustdb_find_trust_record(main_pk, &trust)) {
      validity = stored_validity(trust, uid ? uid->namehash : nullptr);
      if (trust.r.trust.ownertrust & OWNERTRUST_FLAG_DISABLED) {
        // The primary key's disabled state is cached on the key asked about, in the encoding
        // trustdb_key_disabled reads.
        pk->disabled = 2;
        validity |= OWNERTRUST_FLAG_DISABLED;
      } else {
        pk->disabled = 1;
      }
    }
  }

  if (main_pk->revocation_state) validity |= VALIDITY_FLAG_REVOKED;
  if (main_pk != pk && pk->revocation_state) validity |= VALIDITY_FLAG_SUBKEY_REVOKED;
  // Expiry of either key replaces the value but keeps the flags: a revoked, fully valid 0x25
  // becomes 0x21.
  if (main_pk->expired_at || pk->expired_at)
    validity = (validity & ~unsigned(TRUST_VALUE_MASK)) | TRUST_VALUE_EXPIRED;
  if (st.pending_check) validity |= VALIDITY_FLAG_PENDING_CHECK;
  // Only the key fetched here is released; the caller's key stays with the caller.
  if (main_pk == &fetched) release_public_key_fields(&fetched);
  return validity;
}

const char* trustdb_validity_name(public_key* pk, user_id* uid) {
  if (!pk) return "err";
  unsigned v = trustdb_key_validity(pk, uid);
  // The flag is tested before the value, so 0x25 reads as "revoked" and not as "full".
  if (v & VALIDITY_FLAG_REVOKED) return _("revoked");
  return trust_value_name(int(v));
}

int trustdb_validity_letter(public_key* pk, user_id* uid) {
  if (!pk) return '?';
  unsigned v = trustdb_key_validity(pk, uid);
  if (v & VALIDITY_FLAG_REVOKED) return 'r';
  return trust_value_letter(int(v));
}

const char* uid_trust_string_fixed(public_key* pk, user_id* uid) {
  if (!pk && !uid) {
    // TRANSLATORS: the leading number is the column width of every label
    // this function returns; translations keep their labels that wide.
    return _("10 columns: the width of the user ID validity labels");
  }
  // Revocation and user ID expiry are known from the arguments alone, so these labels need no
  // database access and the user ID ones work without a key.
  if ((uid && uid->revoked) || (pk && pk->revocation_state)) return _("[ revoked]");
  if (uid && uid->expired) return _("[ expired]");
  if (!pk) return "err";
  switch (trustdb_key_validity(pk, uid) & TRUST_VALUE_MASK) {
    case TRUST_VALUE_UNKNOWN: return _("[ unknown]");
    case TRUST_VALUE_EXPIRED: return _("[ expired]");
    case TRUST_VALUE_UNDEFINED: return _("[  undef ]");
    case TRUST_VALUE_MARGINAL: return _("[marginal]");
    case TRUST_VALUE_FULL: return _("[  full  ]");
    case TRUST_VALUE_ULTIMATE: return _("[ultimate]");
    default: return "err";
  }
}

// ---- validation scheduling ----

void trustdb_mark_for_revalidation() {
  init_trustdb();
  // A date of 1 is one second after the epoch and so overdue on any normal clock. The flush is
  // skipped when nothing changed.
  if (tdbio_set_next_check(1)) trustdb_flush_or_die();
  st.pending_check = true;
}

void trustdb_check_if_stale() {
  init_trustdb();
  if (st.stale_check_done || !validating_model()) return;
  // Set before the pass starts, so a call back into this function during it returns at once.
  st.stale_check_done = true;
  uint32_t due = tdbio_get_next_check();
  if (!due || due > current_time()) return;
  if (opt.no_auto_check_trustdb) {
    // The check is left to the user, and validity values carry the pending flag until then.
    st.pending_check = true;
    log_info(_("please do a --check-trustdb\n"));
    return;
  }
  log_info(_("checking the trustdb\n"));
  (void)trustdb_run_validation(0);  // a failed search is logged by the pass
}

void trustdb_update_command() {
  if (validates_or_notes(_("no need for a trustdb update with `%s' trust model\n")))
    (void)trustdb_run_validation(1);  // a failed search is logged by the pass
}

void trustdb_check_command() {
  if (validates_or_notes(_("no need for a trustdb check with `%s' trust model\n")))
    check_due_or_validate();
}

void trustdb_run_pending_check() {
  // Interactive mode takes the update path even if automatic checks are off. With neither path
  // open, the flag stays set for later.
  if (!st.pending_check) return;
  if (opt.interactive)
    trustdb_update_command();
  else if (!opt.no_auto_check_trustdb)
    trustdb_check_command();
}

bool trustdb_is_check_pending() { return st.pending_check; }

void trustdb_clear_pending_check() { st.pending_check = false; }

void trustdb_list_trust_path_stub() {}

void trustdb_test_reset() {
  // Owned memory is released before the struct is overwritten, which would lose the pointers. A
  // trust model already resolved in opt is not restored.
  xfree(st.name);
  trust_key_list_free(st.ultimate);
  trust_key_list_free(st.pending);
  st = trustdb_state{};
}

}  // namespace ovk
