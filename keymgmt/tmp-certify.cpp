#include "keymgmt/tmp-certify.h"

#include <cstdlib>
#include <cstring>

#include "frontend/startup-later.h"
#include "frontend/status.h"
#include "openpgp/sig-subpkt.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"
#include "runtime/ttyio.h"

namespace ovk {

int keyedit_update_trust = 0;

namespace {

int count_nodes(key_node* keyblock, int type1, int type2, int mark) {
  int n = 0;
  for (key_node* k = keyblock; k; k = k->next)
    if ((k->pkt->pkttype == type1 || k->pkt->pkttype == type2) && (k->user_flag & mark) == mark)
      n++;
  return n;
}

}  // namespace

int count_selected_uids(key_node* keyblock) {
  return count_nodes(keyblock, PKT_USER_ID, PKT_USER_ID, MARK_SELECTED_UID);
}

int count_selected_keys(key_node* keyblock) {
  return count_nodes(keyblock, PKT_PUBLIC_SUBKEY, PKT_SECRET_SUBKEY, MARK_SELECTED_KEY);
}

int count_uids(key_node* keyblock) { return count_nodes(keyblock, PKT_USER_ID, PKT_USER_ID, 0); }

void show_key_with_all_names(key_node* keyblock, int only_marked, int, int, int) {
  for (key_node* k = keyblock; k; k = k->next) {
    if (k->pkt->pkttype != PKT_USER_ID || (only_marked && !(k->user_flag & MARK_TEMP))) continue;
    user_id* uid = k->pkt->pkt.user_id;
    tty_printf("     ");
    tty_print_utf8(uid->name, size_t(uid->len));
    tty_printf("\n");
  }
}

void keyedit_print_notations(int indent, signature* sig) {
  notation* list = notation_list_from_sig(sig);
  int width = indent < 0 ? -indent : indent;
  for (notation* n = list; n; n = n->next) {
    if (n != list || indent < 0) tty_printf("%*s", width, "");
    tty_printf("%s=%s\n", n->name, n->value ? n->value : "");
  }
  notation_list_free(list);
}

uint32_t ask_expire_interval(uint32_t timestamp, int object, const char* def_expire) {
  for (;;) {
    xptr<char> answer(prompt_get_line(object ? "siggen.valid" : "keygen.valid",
                                      object ? "Signature is valid for? " : "Key is valid for? (0) "));
    trim_whitespace(answer.get());
    prompt_erase(object ? "siggen.valid" : "keygen.valid");
    const char* text = *answer.get() ? answer.get() : (object ? def_expire : "0");
    uint32_t interval = expire_string_to_seconds(timestamp, text);
    if (interval != 0xFFFFFFFFu) return interval;
    tty_printf("invalid value\n");
  }
}

}  // namespace ovk
