/*
 * Formats printf-style text and hands it piece by piece to a sink, which may grow a buffer, fill a
 * fixed one or write to a stdio stream. estream_format works in passes: parse the format, number
 * the arguments, type each argument slot, read the variable arguments into a table, then walk the
 * format again and render. Reading before rendering is what makes positional arguments such as
 * "%2$s %1$d" possible, and a malformed format is refused before the sink sees a byte.
 * Floating-point digits come from the C library; sign and padding are added here.
 */
#include "runtime/estream-printf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace ovk {

namespace {

// One bit per flag, so that parse_format can combine them in one unsigned and a repeated flag
// changes nothing.
enum : unsigned {
  FLAG_LEFT = 1,
  FLAG_PLUS = 2,
  FLAG_SPACE = 4,
  FLAG_ALT = 8,
  FLAG_ZERO = 16,
  FLAG_GROUP = 32,
};

enum class length_mod : uint8_t { none, hh, h, l, ll, j, z, t, L };

enum class conversion : uint8_t {
  unknown,
  d,  // also i
  o,
  u,
  x,
  X,
  f,
  F,
  e,
  E,
  g,
  G,
  a,
  A,
  c,
  s,
  p,
  m,
  n,
};

// VALTYPE_UNSUPPORTED has to stay 0: the argument tables start out zero-filled, and fill_types
// takes that value to mean a slot that no specification has claimed yet.
enum valtype : uint8_t {
  VALTYPE_UNSUPPORTED = 0,
  VALTYPE_CHAR,
  VALTYPE_UCHAR,
  VALTYPE_SHORT,
  VALTYPE_USHORT,
  VALTYPE_INT,
  VALTYPE_UINT,
  VALTYPE_LONG,
  VALTYPE_ULONG,
  VALTYPE_LONGLONG,
  VALTYPE_ULONGLONG,
  VALTYPE_DOUBLE,
  VALTYPE_LONGDOUBLE,
  VALTYPE_STRING,
  VALTYPE_INTMAX,
  VALTYPE_UINTMAX,
  VALTYPE_SIZE,
  VALTYPE_PTRDIFF,
  VALTYPE_POINTER,
  VALTYPE_CHAR_PTR,
  VALTYPE_SHORT_PTR,
  VALTYPE_INT_PTR,
  VALTYPE_LONG_PTR,
  VALTYPE_LONGLONG_PTR,
  VALTYPE_INTMAX_PTR,
  VALTYPE_SIZE_PTR,
  VALTYPE_PTRDIFF_PTR,
};

// Both markers are negative, so a test for >= 0 finds a width or precision written as digits.
// read_number yields no negative number, so parsed input cannot collide with them.
constexpr int NO_VALUE = -1;        // width or precision not given
constexpr int FROM_ARGUMENT = -2;   // width or precision given by "*"

// One parsed "%" specification. parse_format fills it except for sequential positions, which
// assign_positions adds later; render then takes the entries in format order.
struct argspec_t {
  size_t length;  // from the "%" to the conversion character, inclusive
  unsigned flags;
  int width;
  int precision;
  length_mod lenmod;
  conversion conv;
  int arg_pos;  // 1-based; 0 not yet assigned; -1 none ("m")
  // Like arg_pos, these two count from 1; they stay 0 when the width or precision does not come
  // from an argument.
  int width_pos;
  int precision_pos;
  valtype vt;
};

// Which member is valid follows from the vt stored beside it in valueitem_t. read_values writes
// that member and the renderers must read the same one.
union value_t {
  int a_int;
  unsigned a_uint;
  signed char a_char;
  unsigned char a_uchar;
  short a_short;
  unsigned short a_ushort;
  long a_long;
  unsigned long a_ulong;
  long long a_longlong;
  unsigned long long a_ulonglong;
  double a_double;
  long double a_longdouble;
  const char* a_string;
  intmax_t a_intmax;
  uintmax_t a_uintmax;
  size_t a_size;
  ptrdiff_t a_ptrdiff;
  void* a_pointer;
};

struct valueitem_t {
  valtype vt;
  value_t value;
};

// A format with up to 5 specifications and 8 values needs no heap block for either table.
constexpr size_t FIXED_ARGSPECS = 5;
constexpr size_t ARGSPECS_GROWTH = 10;
constexpr size_t FIXED_VALUES = 8;
// The C library formats one floating-point number into this buffer; longer
// numbers get a heap buffer of the size it reports.
constexpr size_t FLOAT_BUFFER = 350;
// Larger precisions are cut to this value, which keeps the precision that render_float writes into
// its format at three digits or fewer.
constexpr int MAX_FLOAT_PRECISION = 100;
constexpr size_t PADDING_PIECE = 32;

// The value type a conversion with a length modifier reads.
valtype value_type(conversion conv, length_mod lm) {
  // A modifier without a meaning for the conversion falls back to the plain type instead of
  // failing: "%Ld" reads an int and "%hf" a double.
  switch (conv) {
    case conversion::d:
      switch (lm) {
        case length_mod::hh: return VALTYPE_CHAR;
        case length_mod::h: return VALTYPE_SHORT;
        case length_mod::l: return VALTYPE_LONG;
        case length_mod::ll: return VALTYPE_LONGLONG;
        case length_mod::j: return VALTYPE_INTMAX;
        case length_mod::z: return VALTYPE_SIZE;
        case length_mod::t: return VALTYPE_PTRDIFF;
        default: return VALTYPE_INT;
      }
    case conversion::o:
    case conversion::u:
    case conversion::x:
    case conversion::X:
      switch (lm) {
        case length_mod::hh: return VALTYPE_UCHAR;
        case length_mod::h: return VALTYPE_USHORT;
        case length_mod::l: return VALTYPE_ULONG;
        case length_mod::ll: return VALTYPE_ULONGLONG;
        case length_mod::j: return VALTYPE_UINTMAX;
        case length_mod::z: return VALTYPE_SIZE;
        case length_mod::t: return VALTYPE_PTRDIFF;
        default: return VALTYPE_UINT;
      }
    case conversion::f:
    case conversion::F:
    case conversion::e:
    case conversion::E:
    case conversion::g:
    case conversion::G:
    case conversion::a:
    case conversion::A:
      return lm == length_mod::L ? VALTYPE_LONGDOUBLE : VALTYPE_DOUBLE;
    // A char argument arrives promoted to int, so an int is read whatever the modifier is.
    case conversion::c: return VALTYPE_INT;
    case conversion::s:
    // No argument is read for m. The string type only keeps parse_format from refusing it, and its
    // arg_pos of -1 keeps it out of the argument table.
    case conversion::m: return VALTYPE_STRING;
    case conversion::p: return VALTYPE_POINTER;
    case conversion::n:
      switch (lm) {
        case length_mod::hh: return VALTYPE_CHAR_PTR;
        case length_mod::h: return VALTYPE_SHORT_PTR;
        case length_mod::l: return VALTYPE_LONG_PTR;
        case length_mod::ll: return VALTYPE_LONGLONG_PTR;
        case length_mod::j: return VALTYPE_INTMAX_PTR;
        case length_mod::z: return VALTYPE_SIZE_PTR;
        case length_mod::t: return VALTYPE_PTRDIFF_PTR;
        default: return VALTYPE_INT_PTR;
      }
    case conversion::unknown: break;
  }
  return VALTYPE_UNSUPPORTED;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number; false when it does not fit an int.
bool read_number(const char*& s, int* out) {
  int n = 0;
  for (; is_digit(*s); s++) {
    int d = *s - '0';
    // Tests before multiplying, so n never overflows. With a 32-bit int and n = 214748364, the
    // digit 7 passes (2147483640 / 10 = 214748364) and gives INT_MAX, while 8 fails (2147483639 /
    // 10 = 214748363).
    if (n > (INT_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  *out = n;
  return true;
}

// After a "*": in a positional specification the "*" must carry its own
// position ("*3$"); a sequential one takes the next argument.
bool read_star_position(const char*& s, bool positional, int* pos) {
  *pos = 0;
  // Reads ahead through a copy of the pointer, so that digits without a closing "$" leave s where
  // it was. A position starts with 1 to 9, which rules out position 0.
  if (*s >= '1' && *s <= '9') {
    const char* t = s;
    int n;
    if (read_number(t, &n) && *t == '$') {
      *pos = n;
      s = t + 1;
      return true;
    }
  }
  // No position was found. That is fine for a sequential "*", whose number comes from
  // assign_positions, but an error in a specification that began with "n$".
  return !positional;
}

conversion conversion_of(char c, length_mod* lm) {
  switch (c) {
    case 'd':
    case 'i': return conversion::d;
    case 'o': return conversion::o;
    case 'u': return conversion::u;
    case 'x': return conversion::x;
    case 'X': return conversion::X;
    case 'f': return conversion::f;
    case 'F': return conversion::F;
    case 'e': return conversion::e;
    case 'E': return conversion::E;
    case 'g': return conversion::g;
    case 'G': return conversion::G;
    case 'a': return conversion::a;
    case 'A': return conversion::A;
    case 'c': return conversion::c;
    // C and S are taken as c and s with an l modifier; value_type gives them the same types as the
    // lowercase letters.
    case 'C': *lm = length_mod::l; return conversion::c;
    case 's': return conversion::s;
    case 'S': *lm = length_mod::l; return conversion::s;
    case 'p': return conversion::p;
    case 'm': return conversion::m;
    case 'n': return conversion::n;
    default: return conversion::unknown;
  }
}

// The specification array: five entries inside the engine, then the heap,
// growing by ten entries at a time.
struct argspec_array {
  argspec_t fixed[FIXED_ARGSPECS];
  argspec_t* specs = fixed;
  size_t size = FIXED_ARGSPECS;
  size_t len = 0;

  // Copying is forbidden because specs may point into the object's own fixed array; a copied
  // pointer would refer to the other object, or free its heap block twice.
  argspec_array() = default;
  argspec_array(const argspec_array&) = delete;
  argspec_array& operator=(const argspec_array&) = delete;
  ~argspec_array() {
    if (specs != fixed) std::free(specs);
  }

  // Returns the next free slot, or null when memory runs out, in which case the existing entries
  // stay intact. Growing moves the entries, so an earlier returned pointer must not be used after
  // another add. The capacity runs 5, 15, 25 and so on.
  argspec_t* add() {
    if (len == size) {
      size_t bytes = (size + ARGSPECS_GROWTH) * sizeof(argspec_t);
      auto* grown = static_cast<argspec_t*>(std::malloc(bytes));
      if (!grown) return nullptr;
      std::memcpy(grown, specs, len * sizeof(argspec_t));
      if (specs != fixed) std::free(specs);
      specs = grown;
      size += ARGSPECS_GROWTH;
    }
    return &specs[len++];
  }
};

enum parse_result { PARSE_OK, PARSE_INVALID, PARSE_NOMEM };

// Collects one entry per specification, in format order, and skips literal text and "%%". Each
// entry is built in a local spec and stored only once it is complete, so arr never holds a
// half-parsed one. The order of the steps below is the grammar: position, flags, width, precision,
// length modifier, conversion.
parse_result parse_format(const char* format, argspec_array& arr) {
  for (const char* s = format; *s;) {
    if (*s != '%') {
      s++;
      continue;
    }
    const char* start = s++;
    // A lone "%" at the end of the format is malformed.
    if (!*s) return PARSE_INVALID;
    if (*s == '%') {
      s++;
      continue;
    }
    // Zero-filling gives no flags, no length modifier and positions not yet assigned; width and
    // precision need their own marker, because 0 is a real precision.
    argspec_t spec{};
    spec.width = NO_VALUE;
    spec.precision = NO_VALUE;
    if (*s >= '1' && *s <= '9') {
      const char* t = s;
      int n;
      // Failing at once is right for either reading of the digits, since neither a position nor a
      // width may exceed an int.
      if (!read_number(t, &n)) return PARSE_INVALID;
      // Without the "$" the digits are the width, read below.
      if (*t == '$') {
        spec.arg_pos = n;
        s = t + 1;
      }
    }
    bool positional = spec.arg_pos > 0;
    // Flags may come in any order and number. Zeros are consumed here as flags, so a literal width
    // read afterwards begins with 1 to 9: "%08d" is the zero flag and width 8.
    for (bool more = true; more;) {
      switch (*s) {
        case '-': spec.flags |= FLAG_LEFT; s++; break;
        case '+': spec.flags |= FLAG_PLUS; s++; break;
        case ' ': spec.flags |= FLAG_SPACE; s++; break;
        case '#': spec.flags |= FLAG_ALT; s++; break;
        case '0': spec.flags |= FLAG_ZERO; s++; break;
        case '\'': spec.flags |= FLAG_GROUP; s++; break;
        default: more = false; break;
      }
    }
    if (*s == '*') {
      s++;
      spec.width = FROM_ARGUMENT;
      if (!read_star_position(s, positional, &spec.width_pos)) return PARSE_INVALID;
    } else if (is_digit(*s)) {
      if (!read_number(s, &spec.width)) return PARSE_INVALID;
    }
    if (*s == '.') {
      s++;
      if (*s == '*') {
        s++;
        spec.precision = FROM_ARGUMENT;
        if (!read_star_position(s, positional, &spec.precision_pos)) return PARSE_INVALID;
      } else if (is_digit(*s)) {
        // Two leading zeros are refused, while ".0" and ".05" are accepted.
        if (s[0] == '0' && s[1] == '0') return PARSE_INVALID;
        if (!read_number(s, &spec.precision)) return PARSE_INVALID;
      } else if (*s == '-') {
        return PARSE_INVALID;
      } else {
        // A "." with nothing usable after it means precision 0, which differs from no precision:
        // "%.f" prints no decimals, "%f" the default six.
        spec.precision = 0;
      }
    }
    switch (*s) {
      case 'h':
        if (s[1] == 'h') {
          spec.lenmod = length_mod::hh;
          s += 2;
        } else {
          spec.lenmod = length_mod::h;
          s++;
        }
        break;
      case 'l':
        if (s[1] == 'l') {
          spec.lenmod = length_mod::ll;
          s += 2;
        } else {
          spec.lenmod = length_mod::l;
          s++;
        }
        break;
      case 'j': spec.lenmod = length_mod::j; s++; break;
      case 'z': spec.lenmod = length_mod::z; s++; break;
      case 't': spec.lenmod = length_mod::t; s++; break;
      case 'L': spec.lenmod = length_mod::L; s++; break;
      default: break;
    }
    // The format ended before its conversion character. Without this test the s++ below would step
    // past the NUL and the loop would read on beyond the text.
    if (!*s) return PARSE_INVALID;
    spec.conv = conversion_of(*s++, &spec.lenmod);
    spec.vt = value_type(spec.conv, spec.lenmod);
    if (spec.vt == VALTYPE_UNSUPPORTED) return PARSE_INVALID;
    // Overrides a position such as the one in "%1$m", because this conversion uses no argument.
    if (spec.conv == conversion::m) spec.arg_pos = -1;
    // Counts from the "%", so that render can jump over the whole specification without parsing it
    // again.
    spec.length = static_cast<size_t>(s - start);
    argspec_t* slot = arr.add();
    if (!slot) return PARSE_NOMEM;
    *slot = spec;
  }
  return PARSE_OK;
}

// Numbers the values; false for bad positional use. *count receives the
// number of values.
bool assign_positions(argspec_array& arr, size_t* count) {
  // The highest position named anywhere decides the mode: 0 means the whole format is sequential,
  // anything else that it must be positional throughout.
  int max_pos = 0;
  for (size_t i = 0; i < arr.len; i++) {
    const argspec_t& a = arr.specs[i];
    if (a.arg_pos > max_pos) max_pos = a.arg_pos;
    if (a.width_pos > max_pos) max_pos = a.width_pos;
    if (a.precision_pos > max_pos) max_pos = a.precision_pos;
  }
  // Sequential numbering follows the order in which C passes the arguments: width, precision, then
  // the value. In "%*.*f %d" these are 1, 2 and 3 for the first specification and 4 for the
  // second.
  if (!max_pos) {
    int n = 0;
    for (size_t i = 0; i < arr.len; i++) {
      argspec_t& a = arr.specs[i];
      if (a.width == FROM_ARGUMENT) a.width_pos = ++n;
      if (a.precision == FROM_ARGUMENT) a.precision_pos = ++n;
      if (a.conv != conversion::m) a.arg_pos = ++n;
    }
    *count = static_cast<size_t>(n);
    return true;
  }
  for (size_t i = 0; i < arr.len; i++) {
    const argspec_t& a = arr.specs[i];
    // Mixing both styles is refused: in "%1$d %d" the second specification still has position 0
    // here. Only m may go without a value position.
    if (a.conv != conversion::m && a.arg_pos <= 0) return false;
    if (a.width == FROM_ARGUMENT && a.width_pos <= 0) return false;
    if (a.precision == FROM_ARGUMENT && a.precision_pos <= 0) return false;
  }
  *count = static_cast<size_t>(max_pos);
  return true;
}

// Gives each position its type; false for a position named twice or never.
bool fill_types(const argspec_array& arr, valueitem_t* table, size_t count) {
  // Claims one slot for one use. Positions of 0 or -1 stand for no argument and succeed without
  // touching the table. A second claim fails even when the types agree, so "%1$d %1$d" is refused.
  auto name = [&](int pos, valtype vt) {
    if (pos <= 0) return true;
    valueitem_t& v = table[pos - 1];
    if (v.vt != VALTYPE_UNSUPPORTED) return false;
    v.vt = vt;
    return true;
  };
  for (size_t i = 0; i < arr.len; i++) {
    const argspec_t& a = arr.specs[i];
    if (!name(a.arg_pos, a.vt) || !name(a.width_pos, VALTYPE_INT) ||
        !name(a.precision_pos, VALTYPE_INT))
      return false;
  }
  // A gap, as in "%1$d %3$d", leaves slot 2 without a type, and va_arg cannot step over an
  // argument whose type is unknown.
  for (size_t i = 0; i < count; i++)
    if (table[i].vt == VALTYPE_UNSUPPORTED) return false;
  return true;
}

// Reads the values in position order; false at an unsupported type.
bool read_values(valueitem_t* table, size_t count, va_list* ap) {
  // The arguments have to be fetched strictly from first to last, whatever order the format uses
  // them in. The list is passed by pointer so that each va_arg advances the same one.
  for (size_t i = 0; i < count; i++) {
    value_t& v = table[i].value;
    switch (table[i].vt) {
      // Types narrower than int are promoted when passed through "...", so they are fetched as int
      // and cut back. For "%hhu" an argument of 300 becomes 44.
      case VALTYPE_CHAR: v.a_char = static_cast<signed char>(va_arg(*ap, int)); break;
      case VALTYPE_UCHAR: v.a_uchar = static_cast<unsigned char>(va_arg(*ap, int)); break;
      case VALTYPE_SHORT: v.a_short = static_cast<short>(va_arg(*ap, int)); break;
      case VALTYPE_USHORT: v.a_ushort = static_cast<unsigned short>(va_arg(*ap, int)); break;
      case VALTYPE_INT: v.a_int = va_arg(*ap, int); break;
      case VALTYPE_UINT: v.a_uint = va_arg(*ap, unsigned); break;
      case VALTYPE_LONG: v.a_long = va_arg(*ap, long); break;
      case VALTYPE_ULONG: v.a_ulong = va_arg(*ap, unsigned long); break;
      case VALTYPE_LONGLONG: v.a_longlong = va_arg(*ap, long long); break;
      case VALTYPE_ULONGLONG: v.a_ulonglong = va_arg(*ap, unsigned long long); break;
      case VALTYPE_DOUBLE: v.a_double = va_arg(*ap, double); break;
      case VALTYPE_LONGDOUBLE: v.a_longdouble = va_arg(*ap, long double); break;
      case VALTYPE_STRING: v.a_string = va_arg(*ap, const char*); break;
      case VALTYPE_INTMAX: v.a_intmax = va_arg(*ap, intmax_t); break;
      case VALTYPE_UINTMAX: v.a_uintmax = va_arg(*ap, uintmax_t); break;
      case VALTYPE_SIZE: v.a_size = va_arg(*ap, size_t); break;
      case VALTYPE_PTRDIFF: v.a_ptrdiff = va_arg(*ap, ptrdiff_t); break;
      case VALTYPE_POINTER:
      case VALTYPE_CHAR_PTR:
      case VALTYPE_SHORT_PTR:
      case VALTYPE_INT_PTR:
      case VALTYPE_LONG_PTR:
      case VALTYPE_LONGLONG_PTR:
      case VALTYPE_INTMAX_PTR:
      case VALTYPE_SIZE_PTR:
      case VALTYPE_PTRDIFF_PTR: v.a_pointer = va_arg(*ap, void*); break;
      case VALTYPE_UNSUPPORTED: return false;
    }
  }
  return true;
}

// The sink together with the running count of bytes sent.
struct output {
  estream_sink_fn sink;
  void* arg;
  size_t count;

  // Sends nothing for an empty piece and counts only bytes the sink accepted. A nonzero result
  // from the sink is passed up unchanged and ends the formatting.
  int put(const void* bytes, size_t n) {
    if (!n) return 0;
    int rc = sink(arg, bytes, n);
    if (!rc) count += n;
    return rc;
  }
  int pad(char c, size_t n) { return estream_write_padding(sink, arg, c, n, &count); }
};

// Where the text of one conversion stands inside its width.
struct padded {
  size_t width;
  bool left;
};

// With the two functions below and above one another, at most one returns padding. Text of length
// 5 in width 8 gets 3 characters before it, or 3 after it when left-aligned; text longer than the
// width is never cut.
size_t pad_before(padded pd, size_t len) {
  return (!pd.left && pd.width > len) ? pd.width - len : 0;
}
size_t pad_after(padded pd, size_t len) {
  return (pd.left && pd.width > len) ? pd.width - len : 0;
}

// Positions count from 1 and the table from 0. The position must already be assigned; 0 or -1
// would index before the table.
const valueitem_t& value_at(const valueitem_t* table, int pos) { return table[pos - 1]; }

// The integer extended to 64 bits by its value type (signed types and
// ptrdiff sign-extended, unsigned ones and size zero-extended), then read as
// signed for d and i and as unsigned for the other conversions.
void integer_value(const valueitem_t& item, bool signed_conversion, uint64_t* magnitude,
                   bool* negative) {
  // The negative case is computed as 0 - v64 in unsigned arithmetic, which also works for the
  // smallest 64-bit value: its magnitude 2^63 has no signed counterpart. For an int of -5 the
  // result is magnitude 5 with *negative set.
  uint64_t v64 = 0;
  const value_t& v = item.value;
  switch (item.vt) {
    case VALTYPE_CHAR: v64 = static_cast<uint64_t>(static_cast<int64_t>(v.a_char)); break;
    case VALTYPE_SHORT: v64 = static_cast<uint64_t>(static_cast<int64_t>(v.a_short)); break;
    case VALTYPE_INT: v64 = static_cast<uint64_t>(static_cast<int64_t>(v.a_int)); break;
    case VALTYPE_LONG: v64 = static_cast<uint64_t>(static_cast<int64_t>(v.a_long)); break;
    case VALTYPE_LONGLONG: v64 = static_cast<uint64_t>(static_cast<int64_t>(v.a_longlong)); break;
    case VALTYPE_INTMAX: v64 = static_cast<uint64_t>(static_cast<int64_t>(v.a_intmax)); break;
    case VALTYPE_PTRDIFF: v64 = static_cast<uint64_t>(static_cast<int64_t>(v.a_ptrdiff)); break;
    case VALTYPE_UCHAR: v64 = v.a_uchar; break;
    case VALTYPE_USHORT: v64 = v.a_ushort; break;
    case VALTYPE_UINT: v64 = v.a_uint; break;
    case VALTYPE_ULONG: v64 = v.a_ulong; break;
    case VALTYPE_ULONGLONG: v64 = v.a_ulonglong; break;
    case VALTYPE_UINTMAX: v64 = v.a_uintmax; break;
    case VALTYPE_SIZE: v64 = v.a_size; break;
    default: log_bug_here();
  }
  *negative = signed_conversion && static_cast<int64_t>(v64) < 0;
  *magnitude = *negative ? 0 - v64 : v64;
}

// A minus sign wins over the plus flag, and plus wins over space.
const char* sign_text(bool negative, unsigned flags) {
  if (negative) return "-";
  if (flags & FLAG_PLUS) return "+";
  if (flags & FLAG_SPACE) return " ";
  return "";
}

// Builds the parts first (sign, prefix, zeros, digits), because their total length has to be known
// before any leading padding goes out.
int render_integer(output& out, const argspec_t& a, unsigned flags, padded pd, int precision,
                   const valueitem_t& item) {
  uint64_t mag;
  bool negative;
  integer_value(item, a.conv == conversion::d, &mag, &negative);

  unsigned base = 10;
  const char* digitset = "0123456789abcdef";
  if (a.conv == conversion::o) base = 8;
  if (a.conv == conversion::x || a.conv == conversion::X) base = 16;
  if (a.conv == conversion::X) digitset = "0123456789ABCDEF";
  // Grouping applies to decimal output only; o, x and X ignore the flag.
  bool group = (flags & FLAG_GROUP) && base == 10;

  // 22 octal digits or 20 decimal ones with 6 separators at most.
  char buf[32];
  size_t pos = sizeof buf, ndigits = 0;
  // Zero with an explicit precision of 0 yields no digits at all. Otherwise the do loop runs at
  // least once, so a plain zero prints "0".
  if (!(mag == 0 && precision == 0)) {
    do {
      // Digits are stored from the end of buf backwards, so the separator goes in before the 4th,
      // 7th and later digits: 1234567 becomes 1'234'567. ndigits leaves separators out, since the
      // precision counts digits only.
      if (group && ndigits && ndigits % 3 == 0) buf[--pos] = '\'';
      buf[--pos] = digitset[mag % base];
      mag /= base;
      ndigits++;
    } while (mag);
  }
  const char* digits = buf + pos;
  size_t digits_len = sizeof buf - pos;

  const char* sign = sign_text(negative, flags);
  // Precision is a minimum number of digits: 42 with precision 5 gets 3 zeros and prints 00042.
  size_t zeros = precision > 0 && static_cast<size_t>(precision) > ndigits
                     ? static_cast<size_t>(precision) - ndigits
                     : 0;
  const char* prefix = "";
  if (flags & FLAG_ALT) {
    if (a.conv == conversion::o) {
      // The octal prefix only has to guarantee a leading 0, so it is dropped when one is there
      // already: 8 prints as 010, and as 0010 with precision 4. An empty digit string still gets
      // it, so "%#.0o" prints "0" for zero.
      if (!zeros && !(digits_len && digits[0] == '0')) prefix = "0";
    } else if (a.conv == conversion::x) {
      prefix = "0x";
    } else if (a.conv == conversion::X) {
      prefix = "0X";
    }
  }
  size_t fixed = std::strlen(sign) + std::strlen(prefix) + digits_len;
  // The zero flag fills the width, but gives way to an explicit precision and to left alignment.
  // For -42 in "%06d", sign and digits take 3 places, so 3 zeros give -00042.
  if ((flags & FLAG_ZERO) && precision < 0 && !pd.left)
    zeros = pd.width > fixed ? pd.width - fixed : 0;
  size_t total = fixed + zeros;

  // Zeros stand between the sign or prefix and the digits, spaces outside everything. At the first
  // failing piece the rest is abandoned.
  int rc;
  if ((rc = out.pad(' ', pad_before(pd, total)))) return rc;
  if ((rc = out.put(sign, std::strlen(sign)))) return rc;
  if ((rc = out.put(prefix, std::strlen(prefix)))) return rc;
  if ((rc = out.pad('0', zeros))) return rc;
  if ((rc = out.put(digits, digits_len))) return rc;
  return out.pad(' ', pad_after(pd, total));
}

int render_string(output& out, padded pd, int precision, const char* s) {
  if (!s) s = "(null)";
  // With a precision the scan stops at that many bytes, so the string needs no NUL within them.
  // The precision cuts the "(null)" replacement as well.
  size_t len = precision >= 0 ? strnlen(s, static_cast<size_t>(precision)) : std::strlen(s);
  int rc;
  if ((rc = out.pad(' ', pad_before(pd, len)))) return rc;
  if ((rc = out.put(s, len))) return rc;
  return out.pad(' ', pad_after(pd, len));
}

// Writes "0x" and then 16 hex digits with leading zeros, filled from the last digit to the first.
// buf holds exactly these 18 characters and no NUL, so its size is the length to send.
int render_pointer(output& out, const void* p) {
  char buf[18] = {'0', 'x'};
  uint64_t v = reinterpret_cast<uintptr_t>(p);
  for (int i = 17; i >= 2; i--, v >>= 4) buf[i] = "0123456789abcdef"[v & 15];
  return out.put(buf, sizeof buf);
}

char conversion_char(conversion c) {
  switch (c) {
    case conversion::f: return 'f';
    case conversion::F: return 'F';
    case conversion::e: return 'e';
    case conversion::E: return 'E';
    case conversion::g: return 'g';
    case conversion::G: return 'G';
    case conversion::a: return 'a';
    case conversion::A: return 'A';
    default: log_bug_here();
  }
}

int format_float(char* buf, size_t size, const char* fmt, const valueitem_t& item) OVK_PRINTF(3, 0);
int format_float(char* buf, size_t size, const char* fmt, const valueitem_t& item) {
  // The format holds exactly one conversion of the value's type.
  if (item.vt == VALTYPE_LONGDOUBLE) return std::snprintf(buf, size, fmt, item.value.a_longdouble);
  return std::snprintf(buf, size, fmt, item.value.a_double);
}

// Builds a small format for the C library without width or sign flags, then splits off a minus
// sign and does the padding itself. The longest format, such as "%#.100Lf", takes 8 characters and
// a NUL of the 16 available.
int render_float(output& out, const argspec_t& a, unsigned flags, padded pd, int precision,
                 const valueitem_t& item) {
  char fmt[16];
  char* f = fmt;
  *f++ = '%';
  if (flags & FLAG_ALT) *f++ = '#';
  if (precision >= 0) {
    *f++ = '.';
    // The digits are written by hand, without leading zeros: 100 becomes '1', '0', '0' and 25
    // becomes '2', '5'.
    int prec = precision > MAX_FLOAT_PRECISION ? MAX_FLOAT_PRECISION : precision;
    if (prec >= 100) *f++ = static_cast<char>('0' + prec / 100);
    if (prec >= 10) *f++ = static_cast<char>('0' + prec / 10 % 10);
    *f++ = static_cast<char>('0' + prec % 10);
  }
  if (item.vt == VALTYPE_LONGDOUBLE) *f++ = 'L';
  *f++ = conversion_char(a.conv);
  *f = 0;

  char local[FLOAT_BUFFER];
  char* text = local;
  // snprintf reports the full length even when the text was cut to the buffer, which is how a too
  // small buffer is noticed.
  int n = format_float(local, sizeof local, fmt, item);
  if (n < 0) return -1;
  // Very large numbers (a long double with "f", say) do not fit the local
  // buffer; format them again into one of the size the library asked for.
  if (static_cast<size_t>(n) >= sizeof local) {
    // The reported length leaves out the NUL, so a number of 350 characters already misses the
    // 350-byte buffer and needs 351.
    size_t size = static_cast<size_t>(n) + 1;
    text = static_cast<char*>(std::malloc(size));
    if (!text) return -1;
    n = format_float(text, size, fmt, item);
    if (n < 0 || static_cast<size_t>(n) >= size) {
      std::free(text);
      return -1;
    }
  }
  const char* body = text;
  const char* sign = "";
  // Goes by the text instead of comparing the value with 0, so the minus of a negative zero is
  // kept. Without a minus, the plus and space flags decide.
  if (*body == '-') {
    sign = "-";
    body++;
  } else {
    sign = sign_text(false, flags);
  }
  size_t body_len = static_cast<size_t>(n) - static_cast<size_t>(body - text);
  size_t total = std::strlen(sign) + body_len;
  // The steps are chained through rc instead of returning early, so that the heap buffer is freed
  // after a failed write too.
  int rc = out.pad(' ', pad_before(pd, total));
  if (!rc) rc = out.put(sign, std::strlen(sign));
  if (!rc) rc = out.put(body, body_len);
  if (!rc) rc = out.pad(' ', pad_after(pd, total));
  if (text != local) std::free(text);
  return rc;
}

// Stores the number of bytes sent so far through the pointer of an n conversion. The count is
// converted to the pointed-to type: 300 stored through "%hhn" becomes 44.
void store_count(const valueitem_t& item, size_t count) {
  void* p = item.value.a_pointer;
  switch (item.vt) {
    case VALTYPE_CHAR_PTR: *static_cast<signed char*>(p) = static_cast<signed char>(count); break;
    case VALTYPE_SHORT_PTR: *static_cast<short*>(p) = static_cast<short>(count); break;
    case VALTYPE_INT_PTR: *static_cast<int*>(p) = static_cast<int>(count); break;
    case VALTYPE_LONG_PTR: *static_cast<long*>(p) = static_cast<long>(count); break;
    case VALTYPE_LONGLONG_PTR: *static_cast<long long*>(p) = static_cast<long long>(count); break;
    case VALTYPE_INTMAX_PTR: *static_cast<intmax_t*>(p) = static_cast<intmax_t>(count); break;
    case VALTYPE_SIZE_PTR: *static_cast<size_t*>(p) = count; break;
    case VALTYPE_PTRDIFF_PTR: *static_cast<ptrdiff_t*>(p) = static_cast<ptrdiff_t>(count); break;
    default: log_bug_here();
  }
}

// Fetches a width or precision given by "*". fill_types marked these slots as int, so another type
// is an internal inconsistency.
int int_argument(const valueitem_t* table, int pos) {
  const valueitem_t& v = value_at(table, pos);
  if (v.vt != VALTYPE_INT) log_bug_here();
  return v.value.a_int;
}

// Resolves width and precision to their final values, then picks the renderer. The flags are
// copied first, because a negative width argument changes them for this call while the parsed
// entry stays constant.
int render_spec(output& out, const argspec_t& a, const valueitem_t* table, int saved_errno) {
  unsigned flags = a.flags;
  padded pd{0, (flags & FLAG_LEFT) != 0};
  if (a.width == FROM_ARGUMENT) {
    // Held in a long long so that negating INT_MIN cannot overflow. A negative width means left
    // alignment in its absolute value: -8 acts like the "-" flag with width 8.
    long long w = int_argument(table, a.width_pos);
    if (w < 0) {
      pd.left = true;
      flags |= FLAG_LEFT;
      w = -w;
    }
    pd.width = static_cast<size_t>(w);
  } else if (a.width >= 0) {
    pd.width = static_cast<size_t>(a.width);
  }
  int precision = a.precision;
  if (a.precision == FROM_ARGUMENT) {
    precision = int_argument(table, a.precision_pos);
    // A negative precision argument counts as not given, so a string is then printed whole.
    if (precision < 0) precision = NO_VALUE;
  }

  if (a.conv == conversion::m) {
    char buf[256];
    // The returned pointer is used, not buf, because this form of strerror_r may answer with a
    // constant string and leave buf alone.
    return render_string(out, pd, precision, strerror_r(saved_errno, buf, sizeof buf));
  }
  const valueitem_t& item = value_at(table, a.arg_pos);
  // The slot was typed from this same specification, so a difference means that table and arr do
  // not belong together.
  if (item.vt != a.vt) log_bug_here();
  switch (a.conv) {
    case conversion::d:
    case conversion::o:
    case conversion::u:
    case conversion::x:
    case conversion::X: return render_integer(out, a, flags, pd, precision, item);
    case conversion::c: {
      char c = static_cast<char>(item.value.a_int);
      return out.put(&c, 1);
    }
    case conversion::s: return render_string(out, pd, precision, item.value.a_string);
    case conversion::p: return render_pointer(out, item.value.a_pointer);
    // Produces no output itself, and so leaves the count unchanged for a later n.
    case conversion::n: store_count(item, out.count); return 0;
    case conversion::unknown:
    case conversion::m: break;
    default: return render_float(out, a, flags, pd, precision, item);
  }
  log_bug_here();
}

// Walks the format a second time, in step with arr: the n-th specification met here is entry n.
// This relies on parse_format having accepted the same text and on both treating "%%" alike.
int render(output& out, const char* format, const argspec_array& arr, const valueitem_t* table,
           int saved_errno) {
  size_t index = 0;
  for (const char* s = format; *s;) {
    const char* pct = std::strchr(s, '%');
    size_t run = pct ? static_cast<size_t>(pct - s) : std::strlen(s);
    // Literal text up to the next "%" goes out in one call, so the sink is not called for single
    // characters.
    if (int rc = out.put(s, run)) return rc;
    if (!pct) break;
    if (pct[1] == '%') {
      if (int rc = out.put("%", 1)) return rc;
      s = pct + 2;
      continue;
    }
    if (index >= arr.len) log_bug_here();
    const argspec_t& a = arr.specs[index++];
    if (int rc = render_spec(out, a, table, saved_errno)) return rc;
    s = pct + a.length;
  }
  return 0;
}

}  // namespace

// Sends the padding in pieces of up to 32 bytes; a count of 70 goes out as 32, 32 and 6. The
// counter moves after each accepted piece, so after a failure it shows what was delivered.
int estream_write_padding(estream_sink_fn sink, void* sink_arg, int pad, size_t count,
                          size_t* counter) {
  char piece[PADDING_PIECE];
  std::memset(piece, pad, sizeof piece);
  while (count) {
    size_t n = count < sizeof piece ? count : sizeof piece;
    if (int rc = sink(sink_arg, piece, n)) return rc;
    *counter += n;
    count -= n;
  }
  return 0;
}

namespace {

// Parses the format and numbers its values: PARSE_OK with *count values.
parse_result analyse_format(const char* format, argspec_array& arr, size_t* count) {
  parse_result pr = parse_format(format, arr);
  if (pr != PARSE_OK) return pr;
  // A valid format is longer than the number of its values, since each takes at least a character
  // besides the "%". This stops "%99$d", 5 characters naming 99 values, before a table of that
  // size is made. It would also refuse an empty format, so both callers handle that case first.
  if (!assign_positions(arr, count) || *count >= std::strlen(format)) return PARSE_INVALID;
  return PARSE_OK;
}

}  // namespace

// Returns 0, -1 with errno set for a bad format, or the sink's own nonzero result. Text already
// sent when a sink fails is not taken back.
int estream_format(estream_sink_fn sink, void* sink_arg, const char* format, va_list ap) {
  // Taken before anything else, since allocations and sink calls may change errno and "%m" has to
  // describe the value the caller had on entry.
  int saved_errno = errno;
  if (!format) {
    errno = EINVAL;
    return -1;
  }
  if (!*format) return 0;

  argspec_array arr;
  size_t count = 0;
  switch (analyse_format(format, arr, &count)) {
    case PARSE_OK: break;
    case PARSE_INVALID: errno = EINVAL; return -1;
    case PARSE_NOMEM: return -1;
  }

  // Both the initializer and calloc leave every slot as VALTYPE_UNSUPPORTED, the unclaimed state
  // that fill_types expects.
  valueitem_t fixed[FIXED_VALUES] = {};
  valueitem_t* table = fixed;
  if (count > FIXED_VALUES) {
    table = static_cast<valueitem_t*>(std::calloc(count, sizeof(valueitem_t)));
    if (!table) return -1;
  }
  int rc = 0;
  va_list aq;
  // Reading from a copy leaves the caller's ap where it was. fill_types has to succeed first,
  // since read_values fetches by the types it sets.
  va_copy(aq, ap);
  if (!fill_types(arr, table, count) || !read_values(table, count, &aq)) {
    errno = EINVAL;
    rc = -1;
  }
  va_end(aq);
  if (!rc) {
    output out{sink, sink_arg, 0};
    rc = render(out, format, arr, table, saved_errno);
  }
  if (table != fixed) std::free(table);
  return rc;
}

// Compares the arguments by position, not by order of appearance: "%s %d" and "%2$d %1$s" both
// need a string and then an int, so they match. "%d" and "%u" do not, as signedness is part of the
// type. A null or malformed format gives 0, and two formats without arguments match.
int estream_same_arguments(const char* a, const char* b) {
  auto types = [](const char* format, std::vector<valtype>& out) {
    if (!format) return false;
    if (!*format) return true;
    argspec_array arr;
    size_t count = 0;
    if (analyse_format(format, arr, &count) != PARSE_OK) return false;
    std::vector<valueitem_t> table(count);
    if (!fill_types(arr, table.data(), count)) return false;
    for (const auto& v : table) out.push_back(v.vt);
    return true;
  };
  std::vector<valtype> ta, tb;
  return types(a, ta) && types(b, tb) && ta == tb;
}

// ---- sinks ----

int estream_sink_growing_buffer(void* arg, const void* bytes, size_t length) {
  auto* gb = static_cast<estream_growing_buffer*>(arg);
  // An error is sticky: once growing has failed, each later call fails with the same errno and
  // appends nothing.
  if (gb->error) {
    errno = gb->error;
    return -1;
  }
  // Using >= keeps at least one byte free after each append. With 500 of 512 bytes used, 20 more
  // bytes do not fit; 500 + 20 + 512 = 1032 exceeds the doubled 1024, so the new block has 1032
  // bytes.
  if (length >= gb->alloced - gb->used) {
    size_t grown = 0;
    char* p = nullptr;
    // Tests the sum by subtraction, so that computing needed below cannot wrap around.
    if (length > SIZE_MAX - 512 - gb->used) {
      errno = ENOMEM;
    } else {
      // Doubling keeps long output (wide padded fields) linear to build.
      size_t needed = gb->used + length + 512;
      grown = gb->alloced <= SIZE_MAX / 2 ? std::max(gb->alloced * 2, needed) : needed;
      p = static_cast<char*>(std::malloc(grown));
    }
    if (!p) {
      gb->error = errno ? errno : ENOMEM;
      // The contents are wiped at once, but the block stays in gb, and the owner of gb still has
      // to free it.
      if (gb->buffer) wipememory(gb->buffer, gb->used);
      return -1;
    }
    // A fresh block rather than realloc, so that no copy of what may be a
    // secret stays behind unwiped.
    if (gb->buffer) {
      std::memcpy(p, gb->buffer, gb->used);
      wipememory(gb->buffer, gb->used);
      std::free(gb->buffer);
    }
    gb->buffer = p;
    gb->alloced = grown;
  }
  std::memcpy(gb->buffer + gb->used, bytes, length);
  gb->used += length;
  return 0;
}

// Copies what fits and drops the rest, but adds the full length to total and still reports
// success. Formatting thus runs to its end and total gives the size the whole text needs.
int estream_sink_fixed_buffer(void* arg, const void* bytes, size_t length) {
  auto* fb = static_cast<estream_fixed_buffer*>(arg);
  fb->total += length;
  if (fb->used < fb->size) {
    size_t n = fb->size - fb->used;
    if (n > length) n = length;
    std::memcpy(fb->buffer + fb->used, bytes, n);
    fb->used += n;
  }
  return 0;
}

// A short write counts as failure, though part of the bytes may already be in the stream.
int estream_sink_stdio(void* arg, const void* bytes, size_t length) {
  return std::fwrite(bytes, 1, length, static_cast<FILE*>(arg)) == length ? 0 : -1;
}

// ---- entries ----

int estream_vasprintf(char** result, const char* format, va_list ap) {
  *result = nullptr;
  // Starts with 512 bytes allocated, none used and no error. On success the malloc block passes to
  // the caller, who releases it with free; on failure *result stays null.
  estream_growing_buffer gb{0, 512, 0, static_cast<char*>(std::malloc(512))};
  if (!gb.buffer) return -1;
  int rc = estream_format(estream_sink_growing_buffer, &gb, format, ap);
  // Appends the NUL through the sink, so the buffer grows if needed. From here on used is one more
  // than the text length.
  if (!rc) rc = estream_sink_growing_buffer(&gb, "", 1);
  // The length is returned as an int, so a longer text is treated as an error and not returned
  // with a wrong length.
  if (!rc && gb.used - 1 > static_cast<size_t>(INT_MAX)) {
    gb.error = EOVERFLOW;
    rc = -1;
  }
  if (rc) {
    if (gb.error) errno = gb.error;
    // Cleaning up may change errno, so the cause of the failure is kept and put back. An error
    // noted by the sink takes precedence over whatever errno held.
    int saved = errno;
    wipememory(gb.buffer, gb.used);
    std::free(gb.buffer);
    errno = saved;
    return -1;
  }
  if (!gb.used) log_bug_here();
  *result = gb.buffer;
  return static_cast<int>(gb.used - 1);
}

int estream_asprintf(char** result, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = estream_vasprintf(result, format, ap);
  va_end(ap);
  return rc;
}

// Returns the length of the full text without its NUL, even when it was cut. A null buf or size 0
// writes nothing and only measures.
int estream_vsnprintf(char* buf, size_t size, const char* format, va_list ap) {
  if (!buf) size = 0;
  estream_fixed_buffer fb{size, size ? buf : nullptr, 0, 0};
  int rc = estream_format(estream_sink_fixed_buffer, &fb, format, ap);
  if (rc) {
    // After a failure the buffer is still terminated, behind the partial text or in its last byte
    // when it is full.
    if (size) buf[fb.used < size ? fb.used : size - 1] = 0;
    return -1;
  }
  // The sink drops this NUL when the buffer is full, and the next line then overwrites the last
  // byte. "hello" in 4 bytes leaves "hell" with total 6, becomes "hel", and 5 is returned.
  estream_sink_fixed_buffer(&fb, "", 1);
  if (size && fb.total > size) buf[size - 1] = 0;
  // A length beyond int cannot be returned, although the buffer has already been filled and
  // terminated.
  if (fb.total - 1 > static_cast<size_t>(INT_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(fb.total - 1);
}

int estream_snprintf(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = estream_vsnprintf(buf, size, format, ap);
  va_end(ap);
  return rc;
}

// Returns 0 on success, not the number of characters as the C library's vfprintf does.
int estream_vfprintf(FILE* fp, const char* format, va_list ap) {
  return estream_format(estream_sink_stdio, fp, format, ap);
}

int estream_fprintf(FILE* fp, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = estream_vfprintf(fp, format, ap);
  va_end(ap);
  return rc;
}

// Writes to stderr, not to stdout as the C library's printf does, and like estream_vfprintf
// returns 0 on success.
int estream_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = estream_vfprintf(stderr, format, ap);
  va_end(ap);
  return rc;
}

}  // namespace ovk
