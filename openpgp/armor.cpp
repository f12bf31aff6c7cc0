// ASCII armor: the writer, the reader with its clear-text path, the
// byte-wise signature pump and CRC-24.
#include "openpgp/armor.h"

#include <array>
#include <cstring>

#include "frontend/services.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// The position in this string is the six-bit value: 'A' is 0, 'a' 26, '0' 52 and '/' 63. The
// decode table is derived from it, so both directions stay in step.
constexpr char radix64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoder classes beside the values 0..63.
constexpr unsigned char R64_SPACE = 64;   // space, tab, CR, LF: skipped
constexpr unsigned char R64_PAD = 65;     // '='
constexpr unsigned char R64_INVALID = 255;

// The classes 64, 65 and 255 all have bit 6 set, while the values 0 to 63 do not; decode_body
// relies on this to test four characters with one OR.
constexpr std::array<unsigned char, 256> make_decode_table() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = R64_INVALID;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(radix64_alphabet[i])] = static_cast<unsigned char>(i);
  t[' '] = t['\t'] = t['\r'] = t['\n'] = R64_SPACE;
  t['='] = R64_PAD;
  return t;
}
constexpr std::array<unsigned char, 256> decode_table = make_decode_table();

constexpr uint32_t CRC24_POLY = 0x864CFB;

// CRC-24 kept in the top 24 bits of a word, so that eight bytes go through
// eight table lookups at once (slicing by 8).
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  // Entry i of table 0 is the effect of one byte shifted through the register bit by bit. For i =
  // 1, seven plain shifts bring the bit to the top and the eighth folds in the polynomial, giving
  // 0x864CFB00.
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ (CRC24_POLY << 8) : c << 1;
    t[0][i] = c;
  }
  // Table k holds the effect of a byte followed by k zero bytes, made by passing the entry of
  // table k - 1 through one more byte step. It needs table 0 complete.
  for (int k = 1; k < 8; k++)
    for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}
constexpr auto crc_tables = make_crc_tables();

inline uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The BEGIN and END texts by kind.
constexpr const char* begin_texts[] = {
    "BEGIN PGP MESSAGE",         "BEGIN PGP PUBLIC KEY BLOCK",  "BEGIN PGP SIGNATURE",
    "BEGIN PGP SIGNED MESSAGE",  "BEGIN PGP ARMORED FILE",      "BEGIN PGP PRIVATE KEY BLOCK",
    "BEGIN PGP SECRET KEY BLOCK"};
// Both text tables are indexed by the armor kind, so their order has to match the ARMOR_
// constants. Clear-signed text ends in a signature block and has no END line of its own; the dummy
// entry keeps the later kinds in step.
constexpr const char* end_texts[] = {
    "END PGP MESSAGE",        "END PGP PUBLIC KEY BLOCK", "END PGP SIGNATURE", "END dummy",
    "END PGP ARMORED FILE",   "END PGP PRIVATE KEY BLOCK", "END PGP SECRET KEY BLOCK"};
constexpr int armor_kinds = 7;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_hex(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool starts_with(const unsigned char* line, size_t len, const char* prefix) {
  size_t n = std::strlen(prefix);
  return len >= n && !std::memcmp(line, prefix, n);
}

// Bytes from outside are shown escaped.
void log_line(bool error, const char* label, const unsigned char* line, size_t len) {
  xptr<char> shown(escape_string_dup(line, len, 0));
  if (error)
    log_error("%s%s\n", label, shown.get());
  else
    log_info("%s%s\n", label, shown.get());
}

// 1 for the first byte of a packet that needs no armor: the packet types a
// message, a key block or a signature starts with.
bool is_unarmored_start(int c) {
  // The top bit marks a packet header, which ASCII text does not have. 0x99 has bit 6 clear, an
  // old-format header with its type in bits 2 to 5, here 6; 0xC2 is new-format with type 2.
  if (!(c & 0x80)) return false;
  int type = (c & 0x40) ? (c & 0x3f) : ((c >> 2) & 0xf);
  return (type >= 1 && type <= 6) || (type >= 8 && type <= 11) || type == 16 || type == 61;
}

[[noreturn]] void invalid_armor() {
  emit_status(STATUS_BADARMOR);
  cleanup_and_exit(1);
}

// Reads the next input line into the context's line buffer: its length,
// 0 at end of input. A cut line is counted and reported through *cut.
unsigned read_armor_line(armor_context* ctx, iobuf* chain, bool* cut) {
  unsigned max = MAX_ARMOR_LINE;
  unsigned n = iobuf_read_line(chain, &ctx->buffer, &ctx->buffer_size, &max);
  *cut = !max;
  if (!max) ctx->truncated++;
  ctx->buffer_len = n;
  ctx->buffer_pos = 0;
  return n;
}

// The bits of a "Hash:" header's list, 0 when the list is rejected.
int parse_hash_header(const unsigned char* s, const unsigned char* end) {
  static constexpr struct {
    const char* name;
    int bit;
  } names[] = {{"RIPEMD160", ARMOR_HASH_RMD160}, {"SHA1", ARMOR_HASH_SHA1},
               {"MD5", ARMOR_HASH_MD5},          {"SHA224", ARMOR_HASH_SHA224},
               {"SHA256", ARMOR_HASH_SHA256},    {"SHA384", ARMOR_HASH_SHA384},
               {"SHA512", ARMOR_HASH_SHA512}};
  // Each round takes one name, then needs a comma or the end. "SHA1, SHA256" gives the two bits
  // ORed together; an unknown name, an empty one as after a trailing comma, or two names without a
  // comma reject the whole list.
  int found = 0;
  for (;;) {
    while (s < end && (*s == ' ' || *s == '\t')) s++;
    const unsigned char* tok = s;
    while (s < end && *s != ' ' && *s != '\t' && *s != ',') s++;
    size_t toklen = static_cast<size_t>(s - tok);
    if (!toklen) return 0;
    int bit = 0;
    for (const auto& n : names)
      if (toklen <= std::strlen(n.name) && !std::memcmp(n.name, tok, toklen)) {
        bit = n.bit;
        break;
      }
    if (!bit) return 0;
    found |= bit;
    while (s < end && (*s == ' ' || *s == '\t')) s++;
    if (s == end) return found;
    if (*s != ',') return 0;
    s++;
  }
}

// 0 for a blank line, 1 for an accepted header line, -1 for a bad one.
int header_line_check(armor_context* ctx, unsigned char* line, unsigned len) {
  unsigned tl = len;
  while (tl && is_blank(line[tl - 1])) tl--;
  if (!tl) {
    ctx->buffer_pos = 0;
    return 0;
  }
  const unsigned char* colon = static_cast<const unsigned char*>(std::memchr(line, ':', len));
  bool strict = opt.compliance == 2;
  // A header needs a colon followed by a space; outside strict mode, "Comment:" directly before
  // the line end passes too. A colon as the very last byte of the line fails.
  bool ok = colon && colon + 1 < line + len &&
            (colon[1] == ' ' || (!strict && (colon[1] == '\n' || colon[1] == '\r')));
  if (!ok) {
    log_line(true, _("invalid armor header: "), line, tl);
    return -1;
  }
  line[tl] = 0;
  if (opt.verbose) log_line(false, _("armor header: "), line, tl);
  // Above clear text only Hash and NotDashEscaped are accepted, as they change how the text is
  // treated. Several Hash lines add up in ctx->hashes.
  if (ctx->in_cleartext) {
    if (starts_with(line, tl, "Hash:") && tl >= 6 && tl <= 60) {
      int bits = parse_hash_header(line + 5, line + tl);
      if (bits) {
        ctx->hashes |= bits;
        return 1;
      }
    } else if (tl > 15 && starts_with(line, tl, "NotDashEscaped:")) {
      ctx->not_dash_escaped = 1;
      return 1;
    }
    log_error(_("invalid clearsig header\n"));
    return -1;
  }
  static constexpr const char* known[] = {"Version", "Comment", "MessageID", "Hash", "Charset"};
  for (const char* k : known)
    if (starts_with(line, tl, k)) return 1;
  log_line(false, _("unknown armor header: "), line, tl);
  return 1;
}

// Reads header lines up to the blank line. A bad line ends the section and
// stays in the line buffer, where decoding begins; in RFC 2440 mode it is
// invalid armor.
void read_header_section(armor_context* ctx, iobuf* chain) {
  for (;;) {
    bool cut;
    unsigned n = read_armor_line(ctx, chain, &cut);
    if (!n) return;
    if (cut) continue;
    int rc = header_line_check(ctx, ctx->buffer, n);
    // The blank line stays in the buffer at position 0; the decoder skips its characters as space.
    if (!rc) return;
    if (rc < 0) {
      if (opt.compliance == 2) invalid_armor();
      ctx->buffer_pos = 0;
      return;
    }
  }
}

void start_block(armor_context* ctx) {
  ctx->inp_checked = 1;
  ctx->crc = CRC24_INIT;
  ctx->idx = 0;
  ctx->radbuf[0] = 0;
}

// Classifies the input at the start or after an armored block: 0 when the
// input proved unarmored, reached decoding or clear text; -1 at its end.
// Unarmored input is recognised from a peeked byte, so nothing of it is
// consumed and it passes through exactly.
int classify_input(armor_context* ctx, iobuf* chain) {
  unsigned char c;
  int k = iobuf_peek(chain, &c, 1);
  if (k < 0) return -1;
  if (k == 1 && is_unarmored_start(c)) {
    ctx->inp_bypass = 1;
    ctx->inp_checked = 1;
    ctx->buffer_len = ctx->buffer_pos = 0;
    return 0;
  }
  int kind;
  for (;;) {
    bool cut;
    unsigned n = read_armor_line(ctx, chain, &cut);
    if (!n) return -1;
    if (cut) continue;
    // Text outside armor is passed over silently, and so are blocks of other kinds when only key
    // blocks are wanted; the body of such a block is then read as ordinary lines that match no
    // BEGIN text.
    kind = armor_begin_line_kind(ctx->buffer, n);
    if (kind < 0) continue;
    if (ctx->keyblocks_only && kind != ARMOR_PUBLIC_KEY && kind != ARMOR_PRIVATE_KEY &&
        kind != ARMOR_SECRET_KEY)
      continue;
    break;
  }
  ctx->buffer_len = ctx->buffer_pos = 0;
  if (kind == ARMOR_SIGNED_MESSAGE) {
    if (ctx->in_cleartext) {
      log_error(_("nested clear text signatures\n"));
      invalid_armor();
    }
    ctx->in_cleartext = 1;
  }
  // in_cleartext has to be set before the headers are read, as it selects which header names are
  // accepted. For clear text the decoder is not started; faking = 1 makes armor_read produce the
  // leading packets first.
  read_header_section(ctx, chain);
  if (ctx->in_cleartext)
    ctx->faking = 1;
  else
    start_block(ctx);
  return 0;
}

// The control packet and the start of the literal packet that lead a
// clear-signed message's packets.
size_t make_cleartext_packets(armor_context* ctx, unsigned char* buf) {
  size_t sidlen;
  const unsigned char* sid = process_session_id(&sidlen);
  if (sidlen > 20) log_bug_here();
  unsigned char* p = buf;
  *p++ = 0xff;
  // The length is a single byte, filled in once the contents are known: a session ID of 20 bytes,
  // the two bytes after it and up to 7 algorithms make at most 29.
  unsigned char* lenbyte = p++;
  std::memcpy(p, sid, sidlen);
  p += sidlen;
  *p++ = CTRLPKT_CLEARSIGN_START;
  *p++ = ctx->not_dash_escaped ? 0 : 1;
  static constexpr struct {
    int bit;
    unsigned char algo;
  } order[] = {{ARMOR_HASH_RMD160, 3}, {ARMOR_HASH_SHA1, 2},   {ARMOR_HASH_MD5, 1},
               {ARMOR_HASH_SHA224, 11}, {ARMOR_HASH_SHA256, 8}, {ARMOR_HASH_SHA384, 9},
               {ARMOR_HASH_SHA512, 10}};
  bool any = false;
  for (const auto& o : order)
    if (ctx->hashes & o.bit) {
      *p++ = o.algo;
      any = true;
    }
  // Without any accepted Hash header one algorithm byte is still written. In PGP 2 compatibility,
  // pgp2mode then also takes the tab out of the blanks stripped from line ends.
  if (!any) {
    *p++ = 1;
    if (opt.pgp2_compat) ctx->pgp2mode = 1;
  }
  *lenbyte = static_cast<unsigned char>(p - lenbyte - 1);
  static constexpr unsigned char literal_start[] = {0xcb, 0xe1, 't', 0, 0xe2, 0, 0, 0, 0};
  std::memcpy(p, literal_start, sizeof literal_start);
  p += sizeof literal_start;
  return static_cast<size_t>(p - buf);
}

void append_clear(void* arg, const unsigned char* bytes, size_t n) {
  auto* ctx = static_cast<armor_context*>(arg);
  bytes_append(&ctx->clear_out, &ctx->clear_out_len, &ctx->clear_out_size, bytes, n);
  if (n) ctx->clear_ends_in_line_end = bytes[n - 1] == '\n';
}

// Examines a piece of a clear-text line and appends its text to clear_out.
// False when the line ends the text. Only the first piece of a line is
// tested for dashes, and only the last one sees the line end.
bool take_cleartext_piece(armor_context* ctx, const unsigned char* p, unsigned n) {
  bool lf = p[n - 1] == '\n';
  unsigned start = 0;
  if (ctx->clear_line_start) {
    unsigned shown = n;
    while (shown && (p[shown - 1] == '\n' || p[shown - 1] == '\r')) shown--;
    // "- " is the dash escape and is dropped: "- -----x" yields the text "-----x". In text that is
    // not dash-escaped the two bytes stay, and only a signature's BEGIN line ends it.
    if (!ctx->not_dash_escaped && starts_with(p, n, "- ")) {
      start = 2;
    } else if (starts_with(p, n, "-----")) {
      int kind = armor_begin_line_kind(p, n);
      if (!ctx->not_dash_escaped || kind == ARMOR_SIGNATURE) {
        if (kind != ARMOR_SIGNATURE) log_line(false, _("unexpected armor: "), p, shown);
        // The reader of the literal data drops a line end that ends the
        // text. When the last line is empty (or blanks only), the text so
        // far ends in the line end before it, which is signed: the held
        // one follows, so that only it is dropped.
        if (!ctx->not_dash_escaped && ctx->clear_ends_in_line_end)
          append_clear(ctx, reinterpret_cast<const unsigned char*>(ctx->held_line_end),
                       std::strlen(ctx->held_line_end));
        return false;
      }
    } else if (p[0] == '-' && !ctx->not_dash_escaped) {
      log_line(false, _("invalid dash escaped line: "), p, shown);
    }
    // Another text line follows, so the previous line's end is now known to be signed and goes out
    // before this line. "a\nb\n" thus yields "a", then "\n" and "b", with the last "\n" still
    // held.
    if (!ctx->not_dash_escaped)
      append_clear(ctx, reinterpret_cast<const unsigned char*>(ctx->held_line_end),
                   std::strlen(ctx->held_line_end));
  }
  ctx->clear_line_start = lf;
  if (ctx->not_dash_escaped) {
    append_clear(ctx, p + start, n - start);
    return true;
  }
  strip_trailing_blanks(&ctx->clear_held, p + start, n - start, lf,
                        ctx->pgp2mode ? " \r\n" : " \t\r\n", append_clear, ctx);
  if (lf) {
    // The line end waits for the next text line: the last one is not part
    // of the signed text.
    bool cr = n - start >= 2 ? p[n - 2] == '\r' : ctx->clear_prev_cr;
    std::strcpy(ctx->held_line_end, cr ? "\r\n" : "\n");
  }
  // A CR LF pair may be split between two pieces. If a piece ends in '\r' and the next is only
  // "\n", this flag makes the held line end "\r\n".
  ctx->clear_prev_cr = n > start && p[n - 1] == '\r';
  return true;
}

// Hands out clear text as 512-byte partial chunks of the literal packet;
// at the signature's BEGIN line the last chunk follows, the signature's
// headers are read and decoding of the signature begins.
int cleartext_chunks(armor_context* ctx, iobuf* chain, unsigned char* buf, size_t size,
                     size_t* out) {
  size_t n = 0;
  if (ctx->buffer_size < TEXT_PIECE_SIZE) {
    ctx->buffer = static_cast<unsigned char*>(xrealloc(ctx->buffer, TEXT_PIECE_SIZE));
    ctx->buffer_size = TEXT_PIECE_SIZE;
  }
  for (;;) {
    // A full stage is sent before anything else happens, so the closing chunk stays below 512. A
    // text of exactly 1024 bytes goes out as two full chunks and a last chunk of length 0.
    if (ctx->clear_stage_len == sizeof ctx->clear_stage) {
      if (size - n < ARMOR_MIN_READ_BUFFER) break;
      buf[n++] = 0xe9;  // a partial chunk of 2^9 bytes
      std::memcpy(buf + n, ctx->clear_stage, sizeof ctx->clear_stage);
      n += sizeof ctx->clear_stage;
      ctx->clear_stage_len = 0;
    }
    if (ctx->clear_out_pos < ctx->clear_out_len) {
      size_t k = std::min<size_t>(ctx->clear_out_len - ctx->clear_out_pos,
                                  sizeof ctx->clear_stage - ctx->clear_stage_len);
      std::memcpy(ctx->clear_stage + ctx->clear_stage_len, ctx->clear_out + ctx->clear_out_pos, k);
      ctx->clear_stage_len += static_cast<unsigned>(k);
      ctx->clear_out_pos += k;
      continue;
    }
    ctx->clear_out_pos = ctx->clear_out_len = 0;
    if (size - n < ARMOR_MIN_READ_BUFFER) break;
    // clear_text_ended lives in the context because the output may fill up before the remaining
    // text is staged; the next call then resumes here instead of reading the signature as text.
    if (!ctx->clear_text_ended) {
      unsigned len = read_line_piece(chain, ctx->buffer, TEXT_PIECE_SIZE);
      ctx->buffer_len = ctx->buffer_pos = 0;
      if (!len) {
        *out = n;
        return n ? 0 : -1;
      }
      // At the end the text still held is staged first.
      if (!take_cleartext_piece(ctx, ctx->buffer, len)) ctx->clear_text_ended = 1;
      continue;
    }
    // The end of the text: the last chunk, with a length below 512.
    ctx->clear_text_ended = 0;
    unsigned last = ctx->clear_stage_len;
    // Lengths from 192 take two bytes: for 500, 308 remains, so the bytes are 193 and 52.
    if (last < 192) {
      buf[n++] = static_cast<unsigned char>(last);
    } else {
      buf[n++] = static_cast<unsigned char>(((last - 192) >> 8) + 192);
      buf[n++] = static_cast<unsigned char>((last - 192) & 0xff);
    }
    std::memcpy(buf + n, ctx->clear_stage, last);
    n += last;
    ctx->clear_stage_len = 0;
    ctx->faking = 0;
    // Cleared before the headers are read, so that the signature block's headers follow the
    // ordinary rules and not those of clear text.
    ctx->in_cleartext = 0;
    held_blanks_free(&ctx->clear_held);
    read_header_section(ctx, chain);
    start_block(ctx);
    break;
  }
  *out = n;
  return 0;
}

// Reads the checksum after the pad character: 0, or ERR_INVALID_ARMOR
// when it is malformed or wrong.
int read_checksum(armor_context* ctx, iobuf* chain) {
  uint32_t value = 0;
  int count = 0;
  for (;;) {
    if (ctx->buffer_pos >= ctx->buffer_len) {
      if (count) break;
      bool cut;
      if (!read_armor_line(ctx, chain, &cut)) break;
      continue;
    }
    unsigned char v = decode_table[ctx->buffer[ctx->buffer_pos]];
    // With data ending in "QQ==" and a next line "=abcd", decode_body took the first '='; the
    // second, the line end and the checksum's own '=' are skipped here.
    if (!count && (v == R64_SPACE || v == R64_PAD)) {
      ctx->buffer_pos++;
      continue;
    }
    // An armor line also stops here: '-' is outside the alphabet, so with no character read the
    // checksum counts as absent.
    if (v >= 64) break;
    ctx->buffer_pos++;
    value = (value << 6) | v;
    if (++count == 4) break;
  }
  if (!count) return 0;  // no checksum line at all
  if (count < 4)
    log_info(_("malformed CRC\n"));
  else if (value != ctx->crc)
    log_info(_("CRC error; %06lX - %06lX\n"), static_cast<unsigned long>(ctx->crc),
             static_cast<unsigned long>(value));
  else
    return 0;
  if (opt.ignore_crc_error) return 0;
  log_inc_error_count();
  return ERR_INVALID_ARMOR;
}

// Decodes radix-64 into buf. *ended is set when the block ended (pad
// character, checksum or an armor line); the result is then the
// checksum's, else 0, or -1 at the end of input.
int decode_body(armor_context* ctx, iobuf* chain, unsigned char* buf, size_t size, size_t* out,
                bool* ended) {
  size_t n = 0;
  bool at_armor_line = false;
  // The partial group is carried in the context between calls: idx counts its characters and val
  // holds the bits not yet written. A call may stop in the middle of a group when buf is full.
  int idx = ctx->idx;
  unsigned val = ctx->radbuf[0];
  int rc = 0;
  *ended = false;
  while (n < size) {
    if (ctx->buffer_pos >= ctx->buffer_len) {
      bool cut;
      if (!read_armor_line(ctx, chain, &cut)) {
        rc = -1;
        break;
      }
    }
    // An armor line ends the data even without pad or checksum, which
    // newer writers leave out; so does an END line right after the BEGIN
    // line, which failed as a header line.
    if (!ctx->buffer_pos && starts_with(ctx->buffer, ctx->buffer_len, "-----")) {
      ctx->buffer_pos = ctx->buffer_len;
      at_armor_line = true;
      *ended = true;
      break;
    }
    unsigned char* line = ctx->buffer;
    unsigned pos = ctx->buffer_pos;
    unsigned len = ctx->buffer_len;
    while (pos < len && n < size) {
      // Whole groups of four alphabet characters, the bulk of every line.
      if (!idx) {
        // Needs a group boundary, four characters in the line and room for three bytes; whatever
        // is left falls to the byte-wise path. "QUJD" has the values 16, 20, 9 and 3, which join
        // to 0x414243, the bytes "ABC".
        while (pos + 4 <= len && n + 3 <= size) {
          unsigned a = decode_table[line[pos]], b = decode_table[line[pos + 1]],
                   c = decode_table[line[pos + 2]], d = decode_table[line[pos + 3]];
          if ((a | b | c | d) >= 64) break;
          uint32_t v = a << 18 | b << 12 | c << 6 | d;
          buf[n] = static_cast<unsigned char>(v >> 16);
          buf[n + 1] = static_cast<unsigned char>(v >> 8);
          buf[n + 2] = static_cast<unsigned char>(v);
          n += 3;
          pos += 4;
        }
        if (pos >= len || n >= size) break;
      }
      unsigned char c = line[pos++];
      unsigned char v = decode_table[c];
      if (v < 64) {
        // Each character after the first of a group completes one byte and leaves 4, 2 or 0 bits
        // over, held shifted to the top of val.
        switch (idx) {
          case 0:
            val = static_cast<unsigned>(v) << 2;
            idx = 1;
            break;
          case 1:
            buf[n++] = static_cast<unsigned char>(val | (v >> 4));
            val = (v & 15u) << 4;
            idx = 2;
            break;
          case 2:
            buf[n++] = static_cast<unsigned char>(val | (v >> 2));
            val = (v & 3u) << 6;
            idx = 3;
            break;
          default:
            buf[n++] = static_cast<unsigned char>(val | v);
            idx = 0;
            break;
        }
        continue;
      }
      if (v == R64_SPACE) continue;
      if (v == R64_PAD) {
        // "=XX" followed by a blank or '=' is a quoted-printable escape of
        // a mail transport; its byte is examined again.
        if (pos + 2 < len && is_hex(line[pos]) && is_hex(line[pos + 1]) &&
            (line[pos + 2] == '=' || is_blank(line[pos + 2]))) {
          // "=3D=" has the hex pair 3D, whose byte '=' replaces the 'D' and is examined next. A
          // checksum line such as "=abcd" is not taken for an escape, as its third character after
          // the '=' is neither blank nor '='.
          line[pos + 1] = static_cast<unsigned char>(hex_pair_to_byte(reinterpret_cast<char*>(line + pos)));
          pos++;
          ctx->qp_detected = 1;
          continue;
        }
        if (idx == 1) buf[n++] = static_cast<unsigned char>(val);
        *ended = true;
        break;
      }
      log_error(_("invalid radix64 character %02X skipped\n"), c);
    }
    ctx->buffer_pos = pos;
    if (*ended) break;
  }
  // The sum has to cover this call's bytes before read_checksum compares it; earlier calls have
  // already added theirs.
  ctx->crc = crc24_update(ctx->crc, buf, n);
  ctx->idx = idx;
  ctx->radbuf[0] = static_cast<unsigned char>(val);
  *out = n;
  if (*ended) {
    // any_data keeps the filter from reporting missing data when it is freed; clearing inp_checked
    // makes the next read look for another block, so concatenated blocks come out as one stream.
    ctx->any_data = 1;
    ctx->inp_checked = 0;
    rc = at_armor_line ? 0 : read_checksum(ctx, chain);
  }
  return rc;
}

// Drives the reader: unarmored input passes through, other input is classified and then delivered
// as clear-text packets or decoded data. faking is 0 for ordinary armor, 1 once a clear-text
// header has been read, and 2 while its text is being delivered. The result is 0 with bytes, -1 at
// the end, or a positive error code.
int armor_read(armor_context* ctx, iobuf* chain, unsigned char* buf, size_t size, size_t* out) {
  *out = 0;
  if (ctx->inp_bypass) {
    int got = iobuf_read(chain, buf, static_cast<unsigned>(size));
    if (got <= 0) return -1;
    *out = static_cast<size_t>(got);
    return 0;
  }
  if (size < ARMOR_MIN_READ_BUFFER) log_bug_here();
  for (;;) {
    if (ctx->faking == 2) return cleartext_chunks(ctx, chain, buf, size, out);
    if (!ctx->inp_checked) {
      if (ctx->faking != 1 && classify_input(ctx, chain) < 0) return -1;
      if (ctx->inp_bypass) return armor_read(ctx, chain, buf, size, out);
      if (ctx->faking == 1) {
        *out = make_cleartext_packets(ctx, buf);
        // The header section, up to its blank line, has been read.
        ctx->faking = 2;
        ctx->held_line_end[0] = 0;
        ctx->clear_line_start = 1;
        ctx->clear_prev_cr = 0;
        ctx->clear_ends_in_line_end = 0;
        ctx->clear_text_ended = 0;
        size_t more = 0;
        int rc = 0;
        if (size - *out >= ARMOR_MIN_READ_BUFFER)
          rc = cleartext_chunks(ctx, chain, buf + *out, size - *out, &more);
        *out += more;
        // The leading packets are already in buf, so an end of input met here is left for the next
        // call to report.
        return rc == -1 ? 0 : rc;
      }
    }
    bool ended;
    size_t n;
    int rc = decode_body(ctx, chain, buf, size, &n, &ended);
    *out = n;
    if (rc > 0) return rc;
    // Bytes decoded before the end of input are returned first; the next call meets the end again
    // and reports it.
    if (n) return 0;
    if (rc == -1) return -1;
    // A block ended without bytes in this call: go on with the next one.
  }
}

// ---- writer ----

int write_bytes(iobuf* chain, const void* p, size_t n) {
  return iobuf_write(chain, p, static_cast<unsigned>(n)) ? ERR_FILE_WRITE : 0;
}

int write_str(iobuf* chain, const char* s) { return write_bytes(chain, s, std::strlen(s)); }

int write_armor_header(armor_context* ctx, iobuf* chain) {
  if (ctx->what < 0 || ctx->what >= armor_kinds) log_bug("afx->what=%d", ctx->what);
  const char* le = ctx->line_end;
  if (write_str(chain, "-----") || write_str(chain, begin_texts[ctx->what]) ||
      write_str(chain, "-----") || write_str(chain, le))
    return ERR_FILE_WRITE;
  if (!opt.no_version) {
    const char* version = frontend_usage_text(13);
    const char* platform = frontend_usage_text(17);
    if (write_str(chain, "Version: Orvik v") || write_str(chain, version ? version : "") ||
        write_str(chain, " (") || write_str(chain, platform ? platform : "") ||
        write_str(chain, ")") || write_str(chain, le))
      return ERR_FILE_WRITE;
  }
  for (string_list* c = opt.comments; c; c = c->next) {
    if (write_str(chain, "Comment: ")) return ERR_FILE_WRITE;
    for (const char* s = c->text; *s; s++) {
      // A raw line break would end the header line and turn the rest of the comment into a line of
      // its own, so it is written as a two-character escape.
      const char* esc = *s == '\n' ? "\\n" : *s == '\r' ? "\\r" : *s == '\v' ? "\\v" : nullptr;
      if (esc ? write_str(chain, esc) : write_bytes(chain, s, 1)) return ERR_FILE_WRITE;
    }
    if (write_str(chain, le)) return ERR_FILE_WRITE;
  }
  if (ctx->extra_headers) {
    // Line feeds become the chosen line end. None is added after the last header, so extra_headers
    // has to end in a line feed to keep the blank line below separate.
    for (const char* s = ctx->extra_headers; *s; s++)
      if (*s == '\n' ? write_str(chain, le) : write_bytes(chain, s, 1)) return ERR_FILE_WRITE;
  }
  if (write_str(chain, le)) return ERR_FILE_WRITE;
  // status tells the free step that a block was begun and needs its closing lines.
  ctx->status = 1;
  ctx->idx = 0;
  ctx->idx2 = 0;
  ctx->crc = CRC24_INIT;
  return 0;
}

// Radix-64 of the given bytes, 64 characters to a line.
int armor_write(armor_context* ctx, iobuf* chain, const unsigned char* p, size_t n) {
  if (ctx->cancel) return 0;
  if (!ctx->status) {
    int rc = write_armor_header(ctx, chain);
    if (rc) return rc;
  }
  ctx->crc = crc24_update(ctx->crc, p, n);
  unsigned char out[4096];
  size_t o = 0;
  size_t lelen = std::strlen(ctx->line_end);
  int idx = ctx->idx;
  int idx2 = ctx->idx2;
  auto put_group = [&](unsigned b0, unsigned b1, unsigned b2) {
    out[o++] = static_cast<unsigned char>(radix64_alphabet[b0 >> 2]);
    out[o++] = static_cast<unsigned char>(radix64_alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
    out[o++] = static_cast<unsigned char>(radix64_alphabet[((b1 & 15) << 2) | (b2 >> 6)]);
    out[o++] = static_cast<unsigned char>(radix64_alphabet[b2 & 63]);
    // 16 groups make 64 characters, or 48 input bytes. The count is saved in the context, so the
    // line length does not depend on how the data is split into calls.
    if (++idx2 == 16) {
      std::memcpy(out + o, ctx->line_end, lelen);
      o += lelen;
      idx2 = 0;
    }
  };
  // Bytes left from the last call are completed to a group first. With 1 left and 4 new, two of
  // them join it and the other two wait in radbuf.
  size_t i = 0;
  while (idx && idx < 3 && i < n) ctx->radbuf[idx++] = p[i++];
  if (idx == 3) {
    put_group(ctx->radbuf[0], ctx->radbuf[1], ctx->radbuf[2]);
    idx = 0;
  }
  for (; i + 3 <= n; i += 3) {
    put_group(p[i], p[i + 1], p[i + 2]);
    // Eight free bytes cover the next group of four characters and a line end of up to four.
    if (o > sizeof out - 8) {
      if (write_bytes(chain, out, o)) return ERR_FILE_WRITE;
      o = 0;
    }
  }
  while (i < n) ctx->radbuf[idx++] = p[i++];
  ctx->idx = idx;
  ctx->idx2 = idx2;
  return o ? write_bytes(chain, out, o) : 0;
}

// Writes the remaining one or two bytes as a padded group, then the checksum and END lines. A
// single byte 0x41 gives "QQ==".
int armor_finish(armor_context* ctx, iobuf* chain) {
  const char* le = ctx->line_end;
  char tail[8];
  size_t t = 0;
  if (ctx->idx == 1) {
    unsigned b = ctx->radbuf[0];
    tail[t++] = radix64_alphabet[b >> 2];
    tail[t++] = radix64_alphabet[(b & 3) << 4];
    tail[t++] = '=';
    tail[t++] = '=';
    ctx->idx2++;
  } else if (ctx->idx == 2) {
    unsigned b1 = ctx->radbuf[0], b2 = ctx->radbuf[1];
    tail[t++] = radix64_alphabet[b1 >> 2];
    tail[t++] = radix64_alphabet[((b1 & 3) << 4) | (b2 >> 4)];
    tail[t++] = radix64_alphabet[(b2 & 15) << 2];
    tail[t++] = '=';
    ctx->idx2++;
  }
  if (t && write_bytes(chain, tail, t)) return ERR_FILE_WRITE;
  // idx2 is 0 when the last line was full and already has its line end; otherwise, as after a
  // padded group, one is still due.
  if (ctx->idx2 && write_str(chain, le)) return ERR_FILE_WRITE;
  uint32_t crc = ctx->crc;
  char sum[6] = {'=', radix64_alphabet[(crc >> 18) & 63], radix64_alphabet[(crc >> 12) & 63],
                 radix64_alphabet[(crc >> 6) & 63], radix64_alphabet[crc & 63], 0};
  if (write_str(chain, sum) || write_str(chain, le) || write_str(chain, "-----") ||
      write_str(chain, end_texts[ctx->what]) || write_str(chain, "-----") || write_str(chain, le))
    return ERR_FILE_WRITE;
  return 0;
}

}  // namespace

// The register is moved to the top of the word for the tables and back on return, so a sum may be
// continued piece by piece with the same result. Of 20 bytes, 16 go in two rounds of eight and 4
// singly.
uint32_t crc24_update(uint32_t crc, const unsigned char* p, size_t n) {
  uint32_t c = crc << 8;
  const auto& t = crc_tables;
  while (n >= 8) {
    uint32_t x = c ^ be32(p);
    uint32_t y = be32(p + 4);
    // The first byte is followed by seven others in the round and so uses table 7; the last one
    // uses table 0.
    c = t[7][x >> 24] ^ t[6][(x >> 16) & 255] ^ t[5][(x >> 8) & 255] ^ t[4][x & 255] ^
        t[3][y >> 24] ^ t[2][(y >> 16) & 255] ^ t[1][(y >> 8) & 255] ^ t[0][y & 255];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c << 8) ^ t[0][(c >> 24) ^ *p++];
  return c >> 8;
}

// Index of the BEGIN text on a line, or -1. In "-----BEGIN PGP SIGNATURE-----" the closing dashes
// stand at offset 24, the 19 characters between are compared whole, and the result is 2. Only a
// line end or, outside strict mode, blanks may follow.
int armor_begin_line_kind(const unsigned char* line, size_t len) {
  if (len < 15 || std::memcmp(line, "-----", 5)) return -1;
  const unsigned char* text = line + 5;
  const unsigned char* end = line + len;
  const unsigned char* dashes = nullptr;
  for (const unsigned char* s = text; s + 5 <= end; s++)
    if (!std::memcmp(s, "-----", 5)) {
      dashes = s;
      break;
    }
  if (!dashes) return -1;
  const unsigned char* rest = dashes + 5;
  if (opt.compliance == 2) {
    if (rest < end && *rest == '\r') rest++;
    if (rest < end && *rest == '\n') rest++;
  } else {
    while (rest < end && is_blank(*rest)) rest++;
  }
  if (rest != end) return -1;
  size_t tlen = static_cast<size_t>(dashes - text);
  for (int k = 0; k < armor_kinds; k++)
    if (std::strlen(begin_texts[k]) == tlen && !std::memcmp(begin_texts[k], text, tlen)) {
      if (opt.verbose > 1) log_info(_("armor: %s\n"), begin_texts[k]);
      return k;
    }
  return -1;
}

// The caller holds the first reference; each pushed filter adds one, which is dropped when the
// filter is freed.
armor_context* armor_context_new() {
  auto* ctx = static_cast<armor_context*>(xcalloc(1, sizeof(armor_context)));
  ctx->refcount = 1;
  return ctx;
}

void armor_context_release(armor_context* ctx) {
  if (!ctx || !ctx->refcount) return;
  if (--ctx->refcount) return;
  xfree(ctx->buffer);
  xfree(ctx->clear_out);
  held_blanks_free(&ctx->clear_held);
  xfree(ctx);
}

int push_armor_filter(armor_context* ctx, iobuf* a) {
  // A count of 0 means that the context is not managed by references; it is pushed as is, and
  // armor_context_release never frees it.
  if (!ctx->refcount) return iobuf_push_filter(a, armor_filter, ctx);
  ctx->refcount++;
  int rc = iobuf_push_filter(a, armor_filter, ctx);
  if (rc) ctx->refcount--;
  return rc;
}

int armor_filter(void* opaque, int control, iobuf* chain, unsigned char* buf, size_t* length) {
  auto* ctx = static_cast<armor_context*>(opaque);
  if (opt.debug & DBG_FILTER_VALUE) log_debug("armor-filter: control: %d\n", control);
  switch (control) {
    case IOBUFCTRL_INIT:
      if (!ctx->line_end[0]) std::strcpy(ctx->line_end, "\n");
      return 0;
    case IOBUFCTRL_UNDERFLOW: {
      // length is both the buffer size and the result, and armor_read clears the result first, so
      // the size is copied out before the call.
      size_t size = *length;
      return armor_read(ctx, chain, buf, size, length);
    }
    case IOBUFCTRL_FLUSH:
      return armor_write(ctx, chain, buf, *length);
    case IOBUFCTRL_FREE: {
      int rc = 0;
      // A block that was begun gets its closing lines, unless cancelled. For a reader, missing
      // data is reported only if no block ended and the input was not passed through unarmored.
      if (ctx->cancel) {
      } else if (ctx->status) {
        rc = armor_finish(ctx, chain);
      } else if (!ctx->any_data && !ctx->inp_bypass) {
        log_error(_("no valid OpenPGP data found.\n"));
        ctx->no_data_found = 1;
        emit_status_text(STATUS_NODATA, "1");
      }
      if (ctx->truncated)
        log_info(_("invalid armor: line longer than %d characters\n"), MAX_ARMOR_LINE);
      if (ctx->qp_detected)
        log_error(_("quoted printable character in armor - probably a buggy MTA has been used\n"));
      // The buffers are freed and their sizes zeroed here because the context may outlive the
      // filter. The release comes last, since it may free ctx.
      xfree(ctx->buffer);
      ctx->buffer = nullptr;
      ctx->buffer_size = ctx->buffer_len = ctx->buffer_pos = 0;
      xfree(ctx->clear_out);
      ctx->clear_out = nullptr;
      ctx->clear_out_len = ctx->clear_out_size = ctx->clear_out_pos = 0;
      held_blanks_free(&ctx->clear_held);
      armor_context_release(ctx);
      return rc;
    }
    case IOBUFCTRL_DESCRIBE:
      iobuf_describe_as(buf, "armor_filter");
      return 0;
    case IOBUFCTRL_CANCEL:
      ctx->cancel = 1;
      return 0;
    default:
      return 0;
  }
}

int input_looks_armored(iobuf* a) {
  unsigned char c;
  int k = iobuf_peek(a, &c, 1);
  if (k < 0) return 0;
  if (k == 0) return 1;
  return is_unarmored_start(c) ? 0 : 1;
}

// Writes no pad characters and no line breaks: 4 bytes give 6 characters, in an allocation of (4 +
// 2) / 3 * 4 + 1 = 9. The caller frees the result.
char* radix64_encode_buffer(const unsigned char* p, size_t n) {
  char* out = static_cast<char*>(xmalloc((n + 2) / 3 * 4 + 1));
  char* d = out;
  for (; n >= 3; n -= 3, p += 3) {
    *d++ = radix64_alphabet[p[0] >> 2];
    *d++ = radix64_alphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
    *d++ = radix64_alphabet[((p[1] & 15) << 2) | (p[2] >> 6)];
    *d++ = radix64_alphabet[p[2] & 63];
  }
  if (n == 1) {
    *d++ = radix64_alphabet[p[0] >> 2];
    *d++ = radix64_alphabet[(p[0] & 3) << 4];
  } else if (n == 2) {
    *d++ = radix64_alphabet[p[0] >> 2];
    *d++ = radix64_alphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
    *d++ = radix64_alphabet[(p[1] & 15) << 2];
  }
  *d = 0;
  return out;
}

// ---- pipe-mode pump ----

armor_pump* armor_pump_new() { return static_cast<armor_pump*>(xcalloc(1, sizeof(armor_pump))); }

void armor_pump_release(armor_pump* pump) { xfree(pump); }

// Takes one character and returns a signature byte (0 to 255), ARMOR_PUMP_NOTHING when none is
// ready, ARMOR_PUMP_BAD_CRC, or -1 once the block has ended. The states run from finding the BEGIN
// line (2, 3, 5, 6) over headers (7, 8) to data (9), pad (10) and checksum (11); state 1 passes
// unarmored input through.
int armor_pump_step(armor_pump* p, int c) {
  static constexpr char begin_line[] = "-----BEGIN PGP SIGNATURE-----";
  int rc = ARMOR_PUMP_NOTHING;
  switch (p->state) {
    case 0:
      if (is_unarmored_start(c)) {
        p->state = 1;
        return c;
      }
      p->state = c == '-' ? 4 : 2;
      if (p->state == 4) {
        p->pos = 1;
        p->state = 5;
      }
      break;
    case 1:
      return c;
    case 2:
      if (c == '\n') p->state = 3;
      break;
    case 3:
      if (c == '-') {
        p->pos = 1;
        p->state = 5;
      } else {
        p->state = 2;
      }
      break;
    case 5:
      // pos is the number of matched characters; 29 is the whole BEGIN line. A mismatch waits for
      // the next line, unless it is itself the line end.
      if (c == begin_line[p->pos]) {
        if (++p->pos == 29) p->state = 6;
      } else {
        p->state = c == '\n' ? 3 : 2;
      }
      break;
    case 6:
      if (c == '\n')
        p->state = 7;
      else if (c != ' ' && c != '\t' && c != '\r')
        p->state = 3;
      break;
    case 7:
      if (c == '\n') {
        p->state = 9;
        p->crc = CRC24_INIT;
        p->val = 0;
        p->pos = 0;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        p->state = 8;
      }
      break;
    case 8:
      if (c == '\n') p->state = 7;
      break;
    case 9: {
      unsigned char v = decode_table[static_cast<unsigned char>(c)];
      if (v == R64_SPACE) break;
      if (v == R64_PAD) {
        if (p->pos == 1) rc = p->val;
        p->state = 10;
        break;
      }
      if (v == R64_INVALID) {
        log_error(_("invalid radix64 character %02X skipped\n"), c & 0xff);
        break;
      }
      switch (p->pos) {
        case 0:
          p->val = v << 2;
          break;
        case 1:
          rc = p->val | (v >> 4);
          p->val = (v & 15) << 4;
          break;
        case 2:
          rc = p->val | (v >> 2);
          p->val = (v & 3) << 6;
          break;
        default:
          rc = p->val | v;
          break;
      }
      p->pos = (p->pos + 1) % 4;
      break;
    }
    // Spaces and further '=' are skipped; the first other character already belongs to the
    // checksum, so it has to fall through to state 11 rather than wait for the next call.
    case 10: {
      unsigned char v = decode_table[static_cast<unsigned char>(c)];
      if (v == R64_SPACE || v == R64_PAD) break;
      p->pos = 0;
      p->mycrc = 0;
      p->state = 11;
    }
      [[fallthrough]];
    case 11: {
      unsigned char v = decode_table[static_cast<unsigned char>(c)];
      if (v < 64) {
        p->mycrc = (p->mycrc << 6) | v;
        break;
      }
      // The first character outside the alphabet closes the checksum, so the verdict comes one
      // character late, typically at the line end.
      p->state = 12;
      if (p->mycrc != p->crc) {
        log_info(_("CRC error; %06lX - %06lX\n"), static_cast<unsigned long>(p->crc),
                 static_cast<unsigned long>(p->mycrc));
        if (!opt.ignore_crc_error) {
          log_inc_error_count();
          return ARMOR_PUMP_BAD_CRC;
        }
      }
      return -1;
    }
    default:
      return -1;
  }
  // Only state 9 puts a byte into rc by this point; pass-through bytes were returned earlier and
  // are not summed.
  if (rc >= 0 && rc < 256) {
    unsigned char b = static_cast<unsigned char>(rc);
    p->crc = crc24_update(p->crc, &b, 1);
  }
  return rc;
}

}  // namespace ovk
