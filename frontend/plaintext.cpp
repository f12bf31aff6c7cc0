/*
 * Copies the body of a literal data packet to standard output or a file while feeding it to the
 * digests, and hashes the separate data of detached signatures. For a packet, write_literal_data
 * chooses and opens the output, then copy_body moves the data and put_bytes checks each piece
 * against the output limit before writing it. Detached data, whether named, guessed or asked for,
 * ends up in hash_data_stream. Two variables outlast a call: the running output count and the list
 * of files created. A caller notes literal_output_count before a message and can later hand that
 * mark to literal_output_remove_since to delete what was created after it.
 */
#include "frontend/plaintext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/openfile.h"
#include "frontend/services.h"
#include "frontend/misc.h"
#include "frontend/status.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/ttyio.h"

namespace ovk {

namespace {

// Bytes of literal data written or counted in this run (--max-output caps
// the run, not each packet).
unsigned long max_output_count;

// Device and inode are kept beside the name so that a later removal can tell the file written here
// from another one that has since taken its name.
struct written_file {
  std::string name;
  dev_t dev;
  ino_t ino;
};
// In order of creation; its size serves as the mark that literal_output_remove_since goes back to.
std::vector<written_file> written_files;

// The name is compared by its length and not as a C string; the length test also keeps memcmp
// within the name.
bool is_console_name(const plaintext* pt) {
  return pt->namelen == 8 && !std::memcmp(pt->name, "_CONSOLE", 8);
}

// The embedded name as an output name: its last path component in the
// native character set, or NULL (logged) when that is no plain file name.
char* embedded_output_name(const plaintext* pt) {
  // Everything up to the last slash is dropped, so "../docs/a.txt" becomes "a.txt" and cannot lead
  // out of the current directory. A name that ends in a slash leaves n at 0 and is refused below.
  const char* base = pt->name;
  for (int i = 0; i < pt->namelen; i++)
    if (pt->name[i] == '/') base = pt->name + i + 1;
  size_t n = static_cast<size_t>(pt->name + pt->namelen - base);
  const char* why = nullptr;
  if (!n || (n == 1 && base[0] == '.') || (n == 2 && base[0] == '.' && base[1] == '.'))
    why = _("not a file name");
  else if (base[0] == '-')
    why = _("it begins with a dash");
  // Skipped once a reason is found. The byte is read as unsigned, so the bytes of multibyte UTF-8
  // characters (0x80 and up) are not mistaken for control characters.
  for (size_t i = 0; !why && i < n; i++) {
    unsigned char c = static_cast<unsigned char>(base[i]);
    if (c < 0x20 || c == 0x7f) why = _("it holds control characters");
  }
  if (why) {
    xptr<char> shown(utf8_to_native(pt->name, static_cast<size_t>(pt->namelen), 0));
    log_error(_("embedded file name `%s' refused: %s\n"), shown.get(), why);
    return nullptr;
  }
  return utf8_to_native(base, n, -1);
}

// The output of one literal packet: standard output or a file this run
// created.
struct literal_output {
  // NULL while nothing is to be written, with nooutput or for "_CONSOLE"; the data is then still
  // read, counted and hashed.
  FILE* fp = nullptr;
  char* name = nullptr;  // xmalloc'd; NULL for standard output
  ~literal_output() {
    // Covers the early error returns. On the normal way write_literal_data closes the file itself,
    // to see the result, and clears `fp` first.
    if (fp && fp != stdout) std::fclose(fp);
    xfree(name);
  }
  const char* shown() const { return name ? name : "[stdout]"; }
};

// Chooses the output and opens it: 0, or ERR_FILE_CREATE (logged unless
// simply no name resulted). *nowhere is set when the data is only hashed.
int open_literal_output(plaintext* pt, literal_output* out, bool* nowhere) {
  // The sources are tried in a fixed order: --output, the console name, the embedded name if the
  // option allows it, and last the input's name without its suffix, or a question outside batch
  // mode. The name found is owned here until it moves to `out`.
  char* fname = nullptr;
  if (opt.outfile) {
    fname = xstrdup(opt.outfile);
  } else if (is_console_name(pt)) {
    log_info(_("data not saved; use option \"--output\" to save it\n"));
    *nowhere = true;
    return 0;
  } else if (opt.flags & OPT_FLAG_USE_EMBEDDED_FILENAME) {
    if (!(fname = embedded_output_name(pt))) return ERR_FILE_CREATE;
  } else {
    const char* real = iobuf_get_real_filename(pt->source);
    if (real) fname = strip_output_suffix(real);
    if (!fname && !opt.batch) fname = ask_output_name(pt->name, static_cast<size_t>(pt->namelen));
  }
  if (!fname) return ERR_FILE_CREATE;

  if (iobuf_is_special_filename(fname) || !*fname) {
    xfree(fname);
    out->fp = stdout;
    return 0;
  }
  // Each refusal to overwrite asks for another name, which is put to the same test; an empty
  // answer gives up.
  while (!overwrite_okay(fname)) {
    xfree(fname);
    fname = ask_output_name(nullptr, 0);
    if (!fname || !*fname) {
      xfree(fname);
      return ERR_FILE_CREATE;
    }
  }
  // Ownership moves before the checks that follow, so their error returns free the name through
  // the destructor.
  out->name = fname;
  if (is_protected_filename(fname)) {
    log_error(_("error creating `%s': %s\n"), fname, system_error_text(EPERM));
    return ERR_FILE_CREATE;
  }
  // Only a file this run creates can be taken back; one that existed (the
  // overwrite question allowed it), a device or a pipe stays.
  bool created = true;
  // O_EXCL makes success proof that the file did not exist before. Only EEXIST leads to the second
  // open, which truncates the old file and leaves it out of written_files.
  int fd = open(fname, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open(fname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  // A successful fdopen takes over the descriptor; when it fails the descriptor must be closed
  // here.
  if (fd >= 0 && !(out->fp = fdopen(fd, "wb"))) close(fd);
  if (!out->fp) {
    log_error(_("error creating `%s': %s\n"), fname, system_error_text(errno));
    return ERR_FILE_CREATE;
  }
  struct stat st;
  if (created && !fstat(fd, &st) && S_ISREG(st.st_mode))
    written_files.push_back({fname, st.st_dev, st.st_ino});
  return 0;
}

// Counts n more bytes against --max-output: 0, or ERR_FILE_WRITE (logged).
int count_output(const literal_output& out, size_t n) {
  // Without a limit nothing is counted. With a limit of 100 and 90 bytes counted, 20 more make 110
  // and are refused. The total is not taken back, so later pieces fail too.
  if (!opt.max_output) return 0;
  max_output_count += n;
  if (max_output_count <= opt.max_output) return 0;
  log_error("Error writing to `%s': %s\n", out.shown(), "exceeded --max-output limit\n");
  return ERR_FILE_WRITE;
}

int put_bytes(const literal_output& out, const void* p, size_t n) {
  // The limit is checked first, so a piece that would exceed it is not written even in part.
  if (int rc = count_output(out, n)) return rc;
  if (out.fp && std::fwrite(p, 1, n, out.fp) != n) {
    log_error("Error writing to `%s': %s\n", out.shown(), system_error_text(errno));
    return ERR_FILE_WRITE;
  }
  return 0;
}

// Clear-signed text: every byte but the last line end goes to md, each
// inner line end as CR LF.
struct clearsig_hasher {
  // 0 is plain text, 1 a CR held back, 2 a whole line end held back. A held line end is hashed
  // only when another byte follows, which is how the last one stays out: "a\nb\n" is hashed as a,
  // CR, LF, b.
  int state = 0;
  void put(md_handle* md, int c) {
    if (!md) return;
    // Another byte has come, so the held line end was not the last. The byte itself is then
    // handled below as in state 0.
    if (state == 2) {
      md_putc(md, '\r');
      md_putc(md, '\n');
      state = 0;
    }
    if (state == 0) {
      if (c == '\r')
        state = 1;
      else if (c == '\n')
        state = 2;
      else
        md_putc(md, c);
    } else {
      // After a CR, an LF completes one line end. With any other byte the CR was ordinary data and
      // is hashed alone, so "a\rb" goes through unchanged; a second CR is held back in its turn.
      if (c == '\n') {
        state = 2;
      } else {
        md_putc(md, '\r');
        if (c == '\r') {
          state = 1;
        } else {
          md_putc(md, c);
          state = 0;
        }
      }
    }
  }
};

// A packet of known length must deliver exactly pt->len bytes and running out early is an error; a
// partial one is read until the source ends. Either way the bytes are written as they came, and
// each piece is hashed before it is written.
int copy_body(plaintext* pt, md_handle* md, const literal_output& out, int clearsig) {
  bool text = pt->mode == 't' || pt->mode == 'u';
  if (!pt->partial) {
    if (clearsig) {
      log_error("clearsig encountered while not expected\n");
      return ERR_UNEXPECTED_DATA;
    }
    if (text) {
      // pt->len falls only after a byte is dealt with, so the error message counts the missing
      // byte among those remaining.
      for (; pt->len; pt->len--) {
        int c = iobuf_get(pt->source);
        if (c == -1) {
          log_error("Problem reading source (%u bytes remaining)\n", pt->len);
          return ERR_FILE_READ;
        }
        if (md) md_putc(md, c);
        unsigned char b = static_cast<unsigned char>(c);
        if (int rc = put_bytes(out, &b, 1)) return rc;
      }
      return 0;
    }
    xptr<unsigned char> buf(static_cast<unsigned char*>(xmalloc(LITERAL_COPY_BUFFER)));
    while (pt->len) {
      unsigned want = pt->len < LITERAL_COPY_BUFFER ? pt->len : LITERAL_COPY_BUFFER;
      int got = iobuf_read(pt->source, buf.get(), want);
      // A short read means the source ended before the promised length. What did arrive is
      // subtracted so that the message gives the true remainder, but it is neither hashed nor
      // written.
      if (got < 0 || static_cast<unsigned>(got) != want) {
        if (got > 0) pt->len -= static_cast<uint32_t>(got);
        log_error("Problem reading source (%u bytes remaining)\n", pt->len);
        return ERR_FILE_READ;
      }
      pt->len -= want;
      if (md) md_write(md, buf.get(), want);
      if (int rc = put_bytes(out, buf.get(), want)) return rc;
    }
    return 0;
  }
  // Clear-signed text needs the hasher to see single bytes, since a line end can only be judged by
  // what follows it.
  if (clearsig || text) {
    clearsig_hasher h;
    for (int c; (c = iobuf_get(pt->source)) != -1;) {
      if (clearsig)
        h.put(md, c);
      else if (md)
        md_putc(md, c);
      unsigned char b = static_cast<unsigned char>(c);
      if (int rc = put_bytes(out, &b, 1)) return rc;
    }
    return 0;
  }
  xptr<unsigned char> buf(static_cast<unsigned char*>(xmalloc(LITERAL_COPY_BUFFER)));
  for (;;) {
    int got = iobuf_read(pt->source, buf.get(), LITERAL_COPY_BUFFER);
    if (got <= 0) break;
    if (md) md_write(md, buf.get(), static_cast<size_t>(got));
    if (int rc = put_bytes(out, buf.get(), static_cast<size_t>(got))) return rc;
    // A block that is not full is taken as the last one, so the source is not read again after its
    // end.
    if (static_cast<unsigned>(got) < LITERAL_COPY_BUFFER) break;
  }
  return 0;
}

}  // namespace

int write_literal_data(plaintext* pt, md_filter_context* digests, int nooutput, int clearsig) {
  md_handle* md = digests ? digests->md : nullptr;
  literal_output out;
  if (!nooutput) {
    if (status_enabled()) {
      // Sends out plaintext still buffered from an earlier packet before the status lines that
      // announce this one.
      std::fflush(stdout);
      char text[50];
      std::snprintf(text, sizeof text, "%X %lu ", static_cast<unsigned>(pt->mode),
                    static_cast<unsigned long>(pt->created));
      emit_status_escaped_with_prefix(STATUS_PLAINTEXT, text, pt->name,
                                      static_cast<size_t>(pt->namelen), 0);
      // A partial body has no length known in advance, so none is announced.
      if (!pt->partial) {
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(pt->len));
        emit_status_text(STATUS_PLAINTEXT_LENGTH, text);
      }
    }
    bool nowhere = false;
    if (int rc = open_literal_output(pt, &out, &nowhere)) return rc;
  }

  int rc = copy_body(pt, md, out, clearsig);
  // Closing flushes the last buffered data, and a full disk may show only now, so the result has
  // to be checked. `fp` is cleared first to keep the destructor from closing the file twice. An
  // earlier error in rc is kept.
  if (out.fp && out.fp != stdout) {
    FILE* fp = out.fp;
    out.fp = nullptr;
    if (std::fclose(fp) && !rc) {
      log_error("Error closing `%s': %s\n", out.shown(), system_error_text(errno));
      rc = ERR_FILE_WRITE;
    }
  }
  if (std::fflush(stdout) && !rc) {
    log_error("Error flushing plaintext: %s\n", system_error_text(errno));
    rc = ERR_FILE_WRITE;
  }
  return rc;
}

void hash_data_stream(md_handle* md, md_handle* md2, iobuf* a, int textmode) {
  text_filter_context tfx{};
  // From here on textmode also tells whether the filter is on the stream: a failed push clears it,
  // and nothing is popped at the end.
  if (textmode && iobuf_push_filter(a, text_filter, &tfx)) textmode = 0;
  if (md2) {
    // md2 gets a variant in which a lone CR or LF is completed to CR LF, while md gets the bytes
    // as read. Both "a\nb" and "a\rb" reach md2 as a, CR, LF, b; an existing CR LF stays as it is.
    int last = -1;
    for (int c; (c = iobuf_get(a)) != -1; last = c) {
      if (c == '\n') {
        if (last != '\r') md_putc(md2, '\r');
      } else if (last == '\r') {
        md_putc(md2, '\n');
      }
      md_putc(md2, c);
      if (md) md_putc(md, c);
    }
  } else {
    unsigned char buf[IOBUF_BUFFER_SIZE];
    for (int n; (n = iobuf_read(a, buf, sizeof buf)) > 0;)
      if (md) md_write(md, buf, static_cast<size_t>(n));
  }
  // The text filter lives in this frame: take it off again when it has not
  // ended (and popped itself) already.
  if (textmode && a->filter == text_filter) (void)pop_filter(a, text_filter);
}

int hash_signed_data_files(md_handle* md, md_handle* md2, string_list* files,
                           const char* sig_filename, int textmode) {
  if (!files) {
    // Without named files the data file is derived from the name of the signature file.
    iobuf_ptr fp(open_signed_data_guess(sig_filename, nullptr));
    if (!fp) {
      log_error(_("no signed data\n"));
      return ERR_FILE_OPEN;
    }
    hash_data_stream(md, md2, fp.get(), textmode);
    return 0;
  }
  // All files go into the same digests one after another, so they count as one concatenated text
  // and their order matters. The first that cannot be opened ends the call.
  for (string_list* sl = files; sl; sl = sl->next) {
    iobuf_ptr fp(iobuf_open(sl->text));
    // An input on a protected descriptor is closed again and then reported like one that could not
    // be opened.
    if (fp && is_protected_fd(iobuf_get_fd(fp.get()))) fp.reset();
    if (!fp) {
      log_error(_("can't open signed data `%s'\n"), input_display_name(sl->text));
      return ERR_FILE_OPEN;
    }
    progress_filter_context pfx{};
    (void)push_progress_filter(&pfx, fp.get(), sl->text);  // progress reports are optional
    hash_data_stream(md, md2, fp.get(), textmode);
  }
  return 0;
}

int ask_detached_data_file(md_handle* md, md_handle* md2, const char* sig_filename, int textmode) {
  // The guess from the signature's name comes first, then standard input in batch mode, and only
  // otherwise is the user asked.
  iobuf_ptr fp(open_signed_data_guess(sig_filename, nullptr));
  if (fp) {
    hash_data_stream(md, md2, fp.get(), textmode);
    return 0;
  }
  if (opt.batch) {
    if (opt.verbose) log_info(_("reading stdin ...\n"));
    fp.reset(iobuf_open(nullptr));
    if (fp) hash_data_stream(md, md2, fp.get(), textmode);
    return 0;
  }
  tty_printf(_("Detached signature.\n"));
  for (bool again = false;; again = true) {
    xptr<char> answer(prompt_get_line("detached_signature.filename",
                                      _("Please enter name of data file: ")));
    prompt_erase("detached_signature.filename");
    // An empty answer quits only from the second round on, after the message that offers it.
    if (again && (!answer || !*answer)) return ERR_FILE_READ;
    xptr<char> name(build_filename(answer.get(), nullptr));
    fp.reset(iobuf_open(name.get()));
    if (fp) break;
    // Only a missing file is worth another try; other errors end the questions. errno must be read
    // before any further call can change it.
    if (errno != ENOENT) {
      log_error(_("can't open `%s': %s\n"), name.get(), system_error_text(errno));
      return ERR_FILE_READ;
    }
    tty_printf(_("No such file, try again or hit enter to quit.\n"));
  }
  hash_data_stream(md, md2, fp.get(), textmode);
  return 0;
}

plaintext* literal_packet_with_name(const char* fname, iobuf*) {
  xptr<char> utf8;
  const char* name = nullptr;
  if (opt.set_filename) {
    // The name set by option is used without conversion; a file name is converted to UTF-8 unless
    // the option says it already is. `utf8` keeps the converted text alive until it is copied into
    // the packet.
    name = opt.set_filename;
  } else if (fname) {
    if (!(opt.flags & OPT_FLAG_UTF8_FILENAME)) {
      utf8.reset(native_to_utf8(fname));
      fname = utf8.get();
    }
    name = fname;
  }
  size_t n = 0;
  if (name) {
    // Only the last path component goes into the message: "dir/a.txt" gives "a.txt" and n = 5. The
    // length is capped at 255 because a literal packet stores it in one byte.
    const char* slash = std::strrchr(name, '/');
    if (slash) name = slash + 1;
    n = std::strlen(name);
    if (n > 255) n = 255;
  }
  // The name is stored at the end of the structure, hence the n extra bytes. The other fields stay
  // zero.
  auto* pt = static_cast<plaintext*>(xcalloc(1, sizeof(plaintext) + n));
  pt->namelen = static_cast<int>(n);
  if (n) std::memcpy(pt->name, name, n);
  return pt;
}

size_t literal_output_count() { return written_files.size(); }

// Works from the newest entry back to the mark: with five entries and a mark of 2, the fifth,
// fourth and third go. A mark at or above the current size does nothing.
void literal_output_remove_since(size_t mark) {
  while (written_files.size() > mark) {
    const written_file& f = written_files.back();
    struct stat st;
    // The file is removed only if the name still leads to the same device and inode; one that was
    // moved away or replaced is left alone.
    if (!stat(f.name.c_str(), &st) && st.st_dev == f.dev && st.st_ino == f.ino) {
      if (unlink(f.name.c_str()))
        log_error(_("can't remove `%s': %s\n"), f.name.c_str(), system_error_text(errno));
      else
        log_info(_("removed `%s': its data failed the integrity check\n"), f.name.c_str());
    }
    // Dropped whether or not the removal worked, so the loop ends and no file is tried twice. `f`
    // refers into the vector and must not be used after this.
    written_files.pop_back();
  }
}

// Clears both pieces of state that outlast a packet, so that the next run starts with a full
// output allowance and no files to take back.
void plaintext_test_reset() {
  max_output_count = 0;
  written_files.clear();
}

}  // namespace ovk
