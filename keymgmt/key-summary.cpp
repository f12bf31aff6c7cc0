/*
 * Prints a key block to the console in one pass over its node list. The primary key node gives a
 * line with size, algorithm letter, key ID and dates, followed by its fingerprint; a user ID node
 * gives an indented line; nodes of other types, such as subkeys and signatures, print nothing.
 */
#include "keymgmt/key-summary.h"

#include "openpgp/keyid.h"
#include "openpgp/keylist.h"
#include "runtime/i18n.h"
#include "runtime/ttyio.h"

namespace ovk {

void keyedit_show_key_summary(key_node* keyblock) {
  for (key_node* n = keyblock; n; n = n->next) {
    if (n->pkt->pkttype == PKT_PUBLIC_KEY) {
      public_key* pk = n->pkt->pkt.public_key;
      tty_printf("%s  %4u%c/%s  ", "pub", public_key_nbits(pk),
                 pubkey_algo_letter(pk->pubkey_algo), keystr_from_public_key(pk));
      tty_printf(_("created: %s"), date_string_from_public_key(pk));
      tty_printf("  ");
      tty_printf(_("expires: %s"), expire_string_from_public_key(pk));
      tty_printf("\n");
      keylist_show_fingerprint(pk, nullptr, 3);
      tty_printf("\n");
    } else if (n->pkt->pkttype == PKT_USER_ID) {
      const user_id* uid = n->pkt->pkt.user_id;
      tty_printf("     ");
      // Revocation is tested first, so a user ID that is both revoked and expired shows just the
      // revoked mark.
      if (uid->revoked)
        tty_printf("[%s] ", _("revoked"));
      else if (uid->expired)
        tty_printf("[%s] ", _("expired"));
      tty_print_utf8(uid->name, uid->len);
      tty_printf("\n");
    }
  }
}

}  // namespace ovk
