// Photo IDs: the image handed to the viewer program, and a new photo ID
// read from a JPEG file with its checks and questions.
#include "keymgmt/photoid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frontend/misc.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/exec.h"
#include "keymgmt/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "openpgp/sig-subpkt.h"
#include "openpgp/trustdb.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Header of an image attribute written here: its length (16, little
// endian), version 1, type 1 (JPEG), twelve zero bytes.
constexpr uint8_t jpeg_header[16] = {16, 0, 1, 1};

// Shows one image; false on any failure (already logged where it has its
// own message).
bool show_one(const user_attribute& attr, int type, uint32_t image_len, expando_args* args,
              const uint32_t* keyid) {
  // The default is stored in the options record, so later images and later calls find a viewer
  // already set. An option that holds an empty string is not replaced by the default and ends in
  // the error below.
  if (!opt.photo_viewer) opt.photo_viewer = xstrdup(DEFAULT_PHOTO_VIEWER);
  if (!*opt.photo_viewer) {
    log_error(_("no photo viewer set\n"));
    return false;
  }
  args->imagetype = static_cast<uint8_t>(type);
  xptr<char> command(percent_expand(opt.photo_viewer, args));
  if (!command) return false;

  // The file name is the low word of the key ID as eight hex digits plus the extension for the
  // type: a keyid[1] of 0x1A2B3C4D gives "1A2B3C4D." and the extension.
  char name[32];
  std::snprintf(name, sizeof name, "%08lX.%s", static_cast<unsigned long>(keyid[1]),
                image_type_name(type, 0));
  exec_context* raw = nullptr;
  int rc = exec_write(&raw, nullptr, command.get(), name, 1, 1);
  // The pointer takes over the context before rc is tested, so each early return from here on
  // releases it.
  exec_context_ptr ctx(raw);
  if (rc) return false;
  // The image is the tail of the attribute data, behind its header. With 1016 bytes of data and an
  // image_len of 1000 it starts at offset 16.
  const uint8_t* image = attr.data + (attr.len - image_len);
  if (std::fwrite(image, 1, image_len, ctx->tochild) != image_len) return false;
  if (exec_run(ctx.get())) return false;
  // The release is done by hand because its result counts as part of the display. Ownership is
  // given up first, so the context is not released a second time when ctx goes out of scope.
  return exec_release(ctx.release()) == 0;
}

// Compares the start bytes FF D8 and the letters JFIF at offsets 6 to 9, but not the four bytes
// between them. The length test must come first because offset 9 is read. A JPEG with other
// letters there, such as Exif, is refused.
bool is_jfif_jpeg(const uint8_t* data, size_t len) {
  return len >= 10 && data[0] == 0xFF && data[1] == 0xD8 && !std::memcmp(data + 6, "JFIF", 4);
}

// The file's bytes, or NULL (logged) when it cannot be read or the user
// does not want a file that large.
uint8_t* read_photo_file(const char* path, size_t* len) {
  FILE* fp = std::fopen(path, "rb");
  if (!fp) {
    log_error(_("unable to open JPEG file `%s': %s\n"), path, std::strerror(errno));
    return nullptr;
  }
  // Stays -1 when the seek fails, so a failed seek and a failed ftell share one error path.
  long size = -1;
  if (!std::fseek(fp, 0, SEEK_END)) size = std::ftell(fp);
  if (size < 0 || std::fseek(fp, 0, SEEK_SET)) {
    log_error(_("unable to open JPEG file `%s': %s\n"), path, std::strerror(errno));
    std::fclose(fp);
    return nullptr;
  }
  if (size > PHOTO_SIZE_WARNING || static_cast<unsigned long>(size) > 0xFFFFFFFFul) {
    tty_printf(_("This JPEG is really large (%ld bytes) !\n"), size);
    if (!prompt_yes_no("photoid.jpeg.size", _("Are you sure you want to use it? (y/N) "))) {
      std::fclose(fp);
      return nullptr;
    }
  }
  // An empty file still gets a one-byte buffer, since the caller takes NULL for a failed read. The
  // JFIF test then refuses it for its length.
  auto* data = static_cast<uint8_t*>(xmalloc(size ? static_cast<size_t>(size) : 1));
  size_t got = std::fread(data, 1, static_cast<size_t>(size), fp);
  std::fclose(fp);
  if (got != static_cast<size_t>(size)) {
    log_error(_("unable to open JPEG file `%s': %s\n"), path, _("read error"));
    xfree(data);
    return nullptr;
  }
  *len = got;
  return data;
}

}  // namespace

void photo_ids_show(user_attribute* attrs, int count, public_key* pk, secret_key* sk,
                    user_id* uid) {
  expando_args args{};
  args.pk = pk;
  args.sk = sk;
  // Stays zero when neither key is given. The validity fields are filled for a public key only.
  uint32_t keyid[2] = {0, 0};
  if (pk) {
    args.validity_info = static_cast<char>(trustdb_validity_letter(pk, uid));
    args.validity_string = trustdb_validity_name(pk, uid);
    keyid_from_public_key(pk, keyid);
  } else if (sk) {
    keyid_from_secret_key(sk, keyid);
  }
  for (int i = 0; i < count; i++) {
    int type = 0;
    uint32_t image_len = 0;
    // Attributes that are not images, or whose image header cannot be read, are passed over
    // without a message. A viewer failure, in contrast, ends the whole loop.
    if (attrs[i].type != ATTRIB_IMAGE || !image_attribute_info(&attrs[i], &type, &image_len))
      continue;
    if (!show_one(attrs[i], type, image_len, &args, keyid)) {
      log_error(_("unable to display photo ID!\n"));
      return;
    }
  }
}

user_id* photo_id_create(public_key* pk, const char* filename) {
  // ATTRIBUTE_NAME_ROOM extra bytes lie behind the record for the display name that is written
  // further down, with the same constant as its limit.
  auto* uid = static_cast<user_id*>(xcalloc(1, sizeof(user_id) + ATTRIBUTE_NAME_ROOM));
  xptr<char> name(filename && *filename ? build_filename(filename, nullptr) : nullptr);
  if (!name)
    tty_printf(_("\nPick an image to use for your photo ID.  The image must be a JPEG file.\n"
                 "Remember that the image is stored within your public key.  If you use a\n"
                 "very large picture, your key will become very large as well!\n"
                 "Keeping the image close to 240x288 is a good size to use.\n"));
  for (;;) {
    // A name given by the caller is tried first. Each failure below clears it, so the next round
    // asks for another one instead of trying the same file for ever.
    if (!name) {
      tty_printf("\n");
      xptr<char> answer(prompt_get_line("photoid.jpeg.add", _("Enter JPEG filename for photo ID: ")));
      trim_whitespace(answer.get());
      if (!*answer) break;
      name.reset(build_filename(answer.get(), nullptr));
    }
    size_t len = 0;
    xptr<uint8_t> data(read_photo_file(name.get(), &len));
    if (!data) {
      name.reset();
      continue;
    }
    if (!is_jfif_jpeg(data.get(), len)) {
      log_error(_("`%s' is not a JPEG file\n"), name.get());
      name.reset();
      continue;
    }
    append_attribute_subpkt(uid, ATTRIB_IMAGE, data.get(), static_cast<uint32_t>(len), jpeg_header,
                            sizeof jpeg_header);
    (void)split_attribute_subpkts(uid);
    set_attribute_display_name(uid, ATTRIBUTE_NAME_ROOM);

    // The image is shown and confirmed only when no command descriptor is set; otherwise it is
    // accepted as soon as it passes the JPEG test.
    if (opt.command_fd == -1) {
      photo_ids_show(uid->attributes, uid->attribute_count, pk, nullptr, uid);
      int answer = prompt_yes_no_quit("photoid.jpeg.okay", _("Is this photo correct (y/N/q)? "));
      if (answer == -1) break;
      if (answer == 0) {
        // The refused image has to go before the next round, which appends to the same record.
        user_id_free_attributes(uid);
        name.reset();
        continue;
      }
    }
    uid->ref = 1;
    return uid;
  }
  user_id_free_attributes(uid);
  xfree(uid);
  return nullptr;
}

}  // namespace ovk
