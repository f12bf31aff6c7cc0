// The commands that do not touch keys: message digests of files, armor
// wrapping and unwrapping, random bytes, primes and the configuration
// report for front-end tools.
#include "frontend/utility.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/cipher.h"
#include "crypto/md.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "crypto/primegen.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "frontend/openfile.h"
#include "frontend/services.h"
#include "openpgp/armor.h"
#include "runtime/errors.h"
#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// The whole digest set, in the order it is printed.
constexpr int all_digests[] = {DIGEST_ALGO_MD5,    DIGEST_ALGO_SHA1,   DIGEST_ALGO_RIPEMD160,
                               DIGEST_ALGO_SHA224, DIGEST_ALGO_SHA256, DIGEST_ALGO_SHA384,
                               DIGEST_ALGO_SHA512};

// Read size of the digest commands: large enough that the system calls
// cost nothing next to the hashing, small enough for the stack.
constexpr size_t DIGEST_READ_SIZE = 128 * 1024;

// The largest random chunk: a multiple of 3, so that only the last chunk
// of an armored run carries padding.
constexpr size_t RANDOM_CHUNK = 99;

// The highest algorithm id the listings look at.
constexpr int MAX_LISTED_ALGO = 110;

// Copies until iobuf_read returns a negative count, which stands for both end of input and
// failure; in->error tells them apart afterwards. A write error ends the copy at once with its own
// code.
int copy_stream(iobuf* in, iobuf* out) {
  unsigned char buffer[IOBUF_BUFFER_SIZE];
  for (int n; (n = iobuf_read(in, buffer, sizeof buffer)) >= 0;)
    if (int rc = iobuf_write(out, buffer, static_cast<unsigned>(n))) return rc;
  return in->error ? ERR_FILE_READ : 0;
}

// Opens the input of enarmor and dearmor: 0 and the stream, or the logged
// ERR_FILE_OPEN.
int open_input(const char* name, iobuf** in) {
  *in = iobuf_open(name);
  if (*in) return 0;
  log_error(_("can't open `%s': %s\n"), input_display_name(name), system_error_text(errno));
  return ERR_FILE_OPEN;
}

// Parses a decimal count of `text` into *value: false for anything else.
bool parse_number(const char* text, long* value) {
  if (!text || !*text) return false;
  char* end;
  // strtol reports overflow through errno alone, so it is cleared first. "12x" fails because end
  // stops at the x, while "-5" passes, so callers check the range themselves.
  errno = 0;
  *value = std::strtol(text, &end, 10);
  return !*end && !errno;
}

// "ids" joined by ";" of the ids the check accepts (names instead with
// `name_of`).
void print_algo_ids(const char* label, int (*check)(int), const char* (*name_of)(int)) {
  std::printf("cfg:%s:", label);
  bool first = true;
  for (int algo = 0; algo <= MAX_LISTED_ALGO; algo++) {
    if (check(algo)) continue;
    const char* name = name_of ? name_of(algo) : nullptr;
    // When names are wanted, an accepted id without a name is left out before the separator is
    // written, so no empty entry appears.
    if (name_of && !name) continue;
    if (!first) std::putchar(';');
    first = false;
    if (name)
      std::fputs(name, stdout);
    else
      std::printf("%d", algo);
  }
  std::putchar('\n');
}

int check_pubkey(int algo) { return pubkey_check_algo(algo); }
int check_cipher(int algo) { return cipher_check_algo(algo); }
int check_digest(int algo) { return md_check_algo(algo); }

// Prints the report lines of one item, matching its name without regard to case. The aliases hash
// and hashname print under the labels digest and digestname.
void list_config_item(const char* item) {
  if (!ascii_strcasecmp(item, "group")) {
    for (group_entry* g = opt.groups; g; g = g->next) {
      std::fputs("cfg:group:", stdout);
      // The colon separates fields and the semicolon separates members, so they are escaped inside
      // the names: a group "team" of two prints as cfg:group:team:alice;bob.
      print_escaped(stdout, g->name, std::strlen(g->name), ':');
      std::putchar(':');
      for (string_list* m = g->members; m; m = m->next) {
        print_escaped2(stdout, m->text, std::strlen(m->text), ':', ';');
        if (m->next) std::putchar(';');
      }
      std::putchar('\n');
    }
  } else if (!ascii_strcasecmp(item, "version")) {
    std::printf("cfg:version:%s\n", frontend_usage_text(13));
  } else if (!ascii_strcasecmp(item, "pubkey")) {
    print_algo_ids("pubkey", check_pubkey, nullptr);
  } else if (!ascii_strcasecmp(item, "cipher")) {
    print_algo_ids("cipher", check_cipher, nullptr);
  } else if (!ascii_strcasecmp(item, "ciphername")) {
    print_algo_ids("ciphername", check_cipher, cipher_algo_name);
  } else if (!ascii_strcasecmp(item, "digest") || !ascii_strcasecmp(item, "hash")) {
    print_algo_ids("digest", check_digest, nullptr);
  } else if (!ascii_strcasecmp(item, "digestname") || !ascii_strcasecmp(item, "hashname")) {
    print_algo_ids("digestname", check_digest, md_algo_name);
  } else if (!ascii_strcasecmp(item, "compress")) {
    print_algo_ids("compress", compress_algo_test, nullptr);
  } else if (ascii_strcasecmp(item, "ccid-reader-id")) {
    // The item ccid-reader-id is accepted without output; any other unknown name is logged and the
    // run goes on.
    log_error(_("unknown configuration item `%s'\n"), item);
  }
}

}  // namespace

// ---- digests ----

void print_digest_colon_line(md_handle* md, int algo, const char* name) {
  // Bytes that could break the colon format, blanks and non-ASCII included, are written as a
  // percent sign and two hex digits: "a b" becomes a%20b. A null name leaves the field empty.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name ? name : ""); *p; p++) {
    if (*p < 0x21 || *p >= 0x80 || *p == ':' || *p == '%')
      std::printf("%%%02X", *p);
    else
      std::putchar(*p);
  }
  std::printf(":%d:", algo);
  const unsigned char* d = md_read(md, algo);
  for (int i = 0, n = md_algo_digest_len(algo); i < n; i++) std::printf("%02X", d[i]);
  std::fputs(":\n", stdout);
}

// Prints one digest in blank-separated groups. A positive algo gets its name as a label; a
// negative one means the same algorithm without the label. The digest must be finalized before the
// call.
void print_digest_human(md_handle* md, int algo, const char* name) {
  int indent = 0;
  if (name) {
    indent = std::printf("%s: ", name);
    // A long name stands on its own line, and the digest below starts without its indent.
    if (indent > 40) {
      std::putchar('\n');
      indent = 0;
    }
  }
  if (algo == DIGEST_ALGO_RIPEMD160)
    indent += std::printf("RMD160 = ");
  else if (algo > 0)
    indent += std::printf("%6s = ", md_algo_name(algo));
  else
    algo = -algo;
  const unsigned char* d = md_read(md, algo);
  int n = md_algo_digest_len(algo);
  // Bytes per blank-separated group, the byte after which a second blank
  // goes, and the column from which a group starts a new line.
  int group = n == 16 ? 1 : n == 20 ? 2 : 4;
  int extra = n == 16 ? 8 : n == 20 ? 10 : 0;
  int break_column = n == 16 ? 78 : n == 20 ? 76 : 72;
  int column = indent + std::printf("%02X", d[0]);
  // The column is checked at group borders. A 64-byte digest with indent 10 has reached column 10
  // + 7 * 8 + 6 = 72 after seven groups, so the eighth starts a new line. A 20-byte digest gets
  // its second blank after byte 10.
  for (int i = 1; i < n; i++) {
    if (i % group == 0) {
      if (column >= break_column) {
        // Even without an indent a continuation line starts with one blank.
        std::printf("\n%*s", indent > 0 ? indent : 1, "");
        column = indent;
      } else {
        column += std::printf(" ");
      }
    }
    if (extra && i % extra == 0) column += std::printf(" ");
    column += std::printf("%02X", d[i]);
  }
  std::putchar('\n');
}

// Hashes one file, or standard input for a null name, in a single pass. An algo of 0 enables the
// whole set, so the input is read once for seven digests. Failures are logged and return early,
// and the caller goes on to the next file.
void print_file_digests(const char* name, int algo) {
  int fd = 0;
  if (name) {
    // O_NOCTTY keeps a terminal device given as a name from becoming the controlling terminal.
    fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd == -1) {
      log_error("%s: %s\n", name, system_error_text(errno));
      return;
    }
  }
  md_ptr md(md_open(0, 0));
  if (algo)
    md_enable(md.get(), algo);
  else
    for (int a : all_digests) md_enable(md.get(), a);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[DIGEST_READ_SIZE]);
  ssize_t got;
  for (;;) {
    got = ::read(fd, buffer.get(), DIGEST_READ_SIZE);
    if (got > 0)
      md_write(md.get(), buffer.get(), static_cast<size_t>(got));
    else if (got == 0 || errno != EINTR)
      break;
  }
  // Saved at once because close may overwrite errno. Standard input was not opened here and stays
  // open.
  int read_errno = errno;
  if (name) ::close(fd);
  if (got < 0) {
    log_error("%s: %s\n", input_display_name(name), system_error_text(read_errno));
    return;
  }
  md_final(md.get());
  // A single digest is printed with the negated id, as the user already knows which algorithm was
  // asked for.
  if (algo) {
    if (opt.with_colons)
      print_digest_colon_line(md.get(), algo, name);
    else
      print_digest_human(md.get(), -algo, name);
  } else {
    for (int a : all_digests) {
      if (opt.with_colons)
        print_digest_colon_line(md.get(), a, name);
      else
        print_digest_human(md.get(), a, name);
    }
  }
}

// With whole_set the arguments are all file names; otherwise the first one names the algorithm,
// and "*" leaves algo at 0 for the whole set.
void run_print_md(int argc, char** argv, bool whole_set) {
  int algo = 0;
  if (!whole_set) {
    // The argument is read right after this test, so the code relies on wrong_args not returning.
    // The other commands below do the same.
    if (argc < 1) wrong_args("--print-md algo [files]");
    const char* name = *argv++;
    argc--;
    if (std::strcmp(name, "*")) {
      algo = md_name_to_algo(name);
      if (!algo) {
        log_error(_("invalid hash algorithm `%s'\n"), name);
        return;
      }
    }
  }
  if (argc < 1)
    print_file_digests(nullptr, algo);
  else
    for (int i = 0; i < argc; i++) print_file_digests(argv[i], algo);
  std::fflush(stdout);
}

// ---- armor ----

int enarmor_file(const char* name) {
  armor_context ctx{};  // outlives both chains
  iobuf* in;
  if (int rc = open_input(name, &in)) return rc;
  // Declared after ctx and so destroyed before it, on the early returns too.
  iobuf_ptr in_owner(in);
  iobuf* out;
  if (int rc = open_output_file(name, 1, &out)) return rc;
  // The context is filled in before the filter is pushed, as the filter works from this same
  // object.
  ctx.what = ARMOR_FILE;
  ctx.extra_headers = "Comment: Use \"ovk --dearmor\" for unpacking\n";
  int rc = push_armor_filter(&ctx, out);
  if (!rc) rc = copy_stream(in, out);
  return close_output_file(out, rc);
}

int dearmor_file(const char* name) {
  armor_context ctx{};  // outlives both chains
  iobuf* in;
  if (int rc = open_input(name, &in)) return rc;
  iobuf_ptr in_owner(in);
  // Here the filter sits on the input side, so the copy reads unpacked bytes. It is pushed before
  // the output is opened, so a failure leaves no output file behind.
  if (int rc = push_armor_filter(&ctx, in)) return rc;
  iobuf* out;
  if (int rc = open_output_file(name, 0, &out)) return rc;
  return close_output_file(out, copy_stream(in, out));
}

void run_enarmor(int argc, char** argv) {
  if (argc > 1) wrong_args("--enarmor [file]");
  if (int rc = enarmor_file(argc ? argv[0] : nullptr))
    log_error(_("enarmoring failed: %s\n"), error_code_text(rc));
}

void run_dearmor(int argc, char** argv) {
  if (argc > 1) wrong_args("--dearmor [file]");
  if (int rc = dearmor_file(argc ? argv[0] : nullptr))
    log_error(_("dearmoring failed: %s\n"), error_code_text(rc));
}

// ---- random bytes and primes ----

void run_gen_random(int argc, char** argv) {
  // An omitted count stays 0, the same as an explicit 0, and both mean endless output.
  long level = -1, count = 0;
  if (argc < 1 || argc > 2 || !parse_number(argv[0], &level) || level < 0 || level > 2 ||
      (argc == 2 && (!parse_number(argv[1], &count) || count < 0)))
    wrong_args("--gen-random 0|1|2 [count]");
  bool endless = count == 0;
  unsigned long remaining = static_cast<unsigned long>(count);
  iobuf_ptr out(iobuf_create(nullptr));
  if (!out) {
    log_error(_("can't open `%s': %s\n"), "[stdout]", system_error_text(errno));
    return;
  }
  int rc = 0;
  while (!rc && (endless || remaining)) {
    // A count of 200 is written as 99, 99 and 2 bytes. In the endless case remaining stays 0 and
    // is not consulted.
    size_t n = !endless && remaining < RANDOM_CHUNK ? remaining : RANDOM_CHUNK;
    xptr<unsigned char> bytes(random_alloc_bits(n * 8, static_cast<int>(level), 0));
    if (opt.armor) {
      xptr<char> text(radix64_encode_buffer(bytes.get(), n));
      rc = iobuf_writestr(out.get(), text.get());
      // Completes the last base64 group, which the encoder's text lacks: one leftover byte needs
      // "==", two need "=". In the example the final 2 bytes get "=". The full chunks of 99 skip
      // this.
      if (!rc && n % 3) rc = iobuf_writestr(out.get(), n % 3 == 1 ? "==" : "=");
    } else {
      rc = iobuf_write(out.get(), bytes.get(), static_cast<unsigned>(n));
    }
    if (!endless) remaining -= n;
  }
  if (!rc && opt.armor) rc = iobuf_writestr(out.get(), "\n");
  // A failed write or close has logged its error, which sets the exit code.
  (void)iobuf_close(out.release());
}

// Mode 1 prints a public prime. Modes 2 to 4 print an Elgamal prime, mode 3 followed by the first
// of its factors and mode 4 by the generator. The sizes are checked here so that the generators
// are called with values they can meet.
void run_gen_prime(int argc, char** argv) {
  const char* syntax = "--gen-prime mode bits [qbits] ";
  long mode = 0, bits = 0, qbits = 0;
  if (argc < 2 || argc > 3 || !parse_number(argv[0], &mode) || !parse_number(argv[1], &bits) ||
      (argc == 3 && !parse_number(argv[2], &qbits)))
    wrong_args(syntax);
  // Sizes the generators cannot meet are usage errors, not internal ones.
  if (mode == 1) {
    // A third argument is an error in this mode, while the other modes require it.
    if (argc != 2 || bits < 16 || bits > 16384) wrong_args(syntax);
    mpi_ptr p(generate_public_prime(static_cast<unsigned>(bits)));
    mpi_print_hex(stdout, p.get(), 1);
    std::putchar('\n');
  } else if (mode >= 2 && mode <= 4) {
    int elg_mode = mode == 3 ? 1 : 0;
    if (argc != 3 || bits < 16 || bits > 16384 || qbits < 16 || qbits >= bits ||
        !elg_prime_sizes_possible(elg_mode, static_cast<unsigned>(bits),
                                  static_cast<unsigned>(qbits)))
      wrong_args(syntax);
    // Allocated for mode 4 alone; in the other modes the null pointer tells the generator that no
    // g is wanted.
    mpi_ptr g(mode == 4 ? mpi_alloc(1) : nullptr);
    mpi** factors = nullptr;
    mpi_ptr p(generate_elg_prime(elg_mode, static_cast<unsigned>(bits),
                                 static_cast<unsigned>(qbits), g.get(),
                                 mode == 3 ? &factors : nullptr));
    mpi_print_hex(stdout, p.get(), 1);
    std::putchar('\n');
    if (mode == 3) {
      mpi_print_hex(stdout, factors[0], 1);
      std::putchar('\n');
      // The array ends with a null pointer and belongs to this function, entries included, so the
      // numbers are freed first and the array after them.
      for (mpi** f = factors; *f; f++) mpi_free(*f);
      xfree(factors);
    } else if (mode == 4) {
      mpi_print_hex(stdout, g.get(), 1);
      std::putchar('\n');
    }
  } else {
    wrong_args(syntax);
  }
  std::fflush(stdout);
}

// ---- configuration report ----

void run_list_config(int argc, char** argv) {
  // The report exists in colon format only, so without that option nothing is printed.
  if (!opt.with_colons) return;
  static const char* const all_items[] = {"group",  "version",    "pubkey", "cipher",
                                          "ciphername", "digest", "digestname", "compress"};
  if (argc == 0) {
    for (const char* item : all_items) list_config_item(item);
  } else {
    // The arguments as one blank-separated list, as a single quoted
    // argument "a b" means the same as two.
    std::string joined;
    // The blank after the last argument matters: it lets find_first_of succeed for the final item
    // too, so end is a real position throughout the loop.
    for (int i = 0; i < argc; i++) (joined += argv[i]) += ' ';
    for (size_t pos = 0; pos < joined.size();) {
      size_t end = joined.find_first_of(" \t", pos);
      // Adjacent separators give end equal to pos and are skipped, so "pubkey  cipher" yields two
      // items and no empty one.
      if (end > pos) list_config_item(joined.substr(pos, end - pos).c_str());
      pos = end + 1;
    }
  }
  std::fflush(stdout);
}

// Names the configuration file in use, else the default one, else /dev/null, followed by the
// option lines. Ends the program with status 0 and so does not return to its caller.
void run_ovkconf_list(const char* config_read, const char* default_name) {
  const char* path = config_read ? config_read : default_name ? default_name : "/dev/null";
  std::printf("ovkconf-ovk.conf:%lu:\"%s\n", 16ul, path);
  std::printf("verbose:%lu:\n", 0ul);
  std::printf("quiet:%lu:\n", 0ul);
  std::printf("keyserver:%lu:\n", 0ul);
  std::printf("reader-port:%lu:\n", 0ul);
  cleanup_and_exit(0);
}

}  // namespace ovk
