// Layered I/O buffers: every byte stream of ovk (files, descriptors, the
// standard streams, memory) is read and written through an `iobuf` record.
//
// A chain is a head record (the handle callers hold) over the records
// below it (`chain`), down to a bottom record whose filter talks to the
// operating system or to nothing (memory). Pushing a filter moves the head's
// contents into a new record below it; popping copies the lower record back
// into the head. Either way the caller's pointer stays valid. On input, the
// end of a pushed filter's data is seen once as -1; the filter is released
// and the same handle then goes on with the bytes of the record below.
//
// Ownership: whoever opens a chain ends it with exactly one iobuf_close or
// iobuf_cancel of its head, which flushes, releases every filter and frees
// (and wipes) every buffer. Filter contexts live from their push to their
// IOBUFCTRL_FREE; a context pushed with `owned` is freed by the chain.
//
// Failures: read errors of a filter mark the record in `error`; readers see
// end of data after the bytes already delivered. Write errors are returned
// by the failing write or flush and by iobuf_close, which reports the first
// failure of any flush or release in the chain. Misuse (popping a lower
// filter, flushing an input record, ...) is an internal error and ends the
// process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ovk {

// Uses of a record.
inline constexpr int IOBUF_USE_INPUT = 1;
inline constexpr int IOBUF_USE_OUTPUT = 2;
// Output that stays in memory and reads back.
inline constexpr int IOBUF_USE_TEMP = 3;

// Control codes of a filter call.
inline constexpr int IOBUFCTRL_INIT = 1;
inline constexpr int IOBUFCTRL_FREE = 2;
inline constexpr int IOBUFCTRL_UNDERFLOW = 3;
inline constexpr int IOBUFCTRL_FLUSH = 4;
inline constexpr int IOBUFCTRL_DESCRIBE = 5;
inline constexpr int IOBUFCTRL_CANCEL = 6;

// Commands of iobuf_ioctl.
inline constexpr int IOBUF_IOCTL_KEEP_OPEN = 1;
inline constexpr int IOBUF_IOCTL_INVALIDATE_CACHE = 2;
inline constexpr int IOBUF_IOCTL_NO_CACHE = 3;
inline constexpr int IOBUF_IOCTL_FSYNC = 4;

// Buffer size of every file and memory record: large blocks for the filters
// and the system calls below them.
inline constexpr unsigned IOBUF_BUFFER_SIZE = 8192;
// Shortest first chunk of a partial-length body; output chunks are never
// shorter, as OpenPGP requires.
inline constexpr unsigned OP_MIN_PARTIAL_CHUNK = 512;

struct iobuf;

// A filter: (context, control code, lower record, buffer, in/out length)
// -> 0, -1 at end of data, or an ERR_* code.
//   INIT       buffer NULL; reset the context after a push or an open.
//   FREE       buffer NULL; release (a filter may free its own context).
//   UNDERFLOW  fill `buffer`; in: its size (never 0), out: bytes delivered;
//              -1 at end of data, bytes may come with it. The buffer is
//              the record's own, or a reader's that wants at least that
//              many bytes: a filter keeps no pointer into it.
//   FLUSH      pass `buffer` on; in: bytes held, out: bytes taken. The
//              buffer is the record's own and may be changed in place.
//   DESCRIBE   `buffer` is the address of a `const char*` to store a
//              constant name in (iobuf_describe_as does that).
//   CANCEL     the output is being abandoned.
// Codes a filter does not handle are answered with 0.
using iobuf_filter_fn = int (*)(void* ctx, int control, iobuf* chain, unsigned char* buffer,
                                size_t* length);

inline void iobuf_describe_as(unsigned char* buffer, const char* name) {
  *reinterpret_cast<const char**>(buffer) = name;
}

struct iobuf_data {
  unsigned size;         // capacity of `data`
  unsigned start;        // read position (input)
  unsigned len;          // bytes held
  unsigned char* data;   // owned by the record
};

// One record of a chain; copied whole on every push and pop.
struct iobuf {
  int use;
  int limit;             // read limit, 0 for none
  uint32_t read_count;   // bytes handed to readers since creation, push, seek or limit
  uint32_t read_total;   // bytes counted before that point
  int slow_path;         // bit 0: a read limit is active; inline readers need 0
  iobuf_data d;
  int filter_eof;        // this record's filter reported end of data
  int error;             // a filter failed; reads give end of data
  iobuf_filter_fn filter;
  void* filter_ctx;
  int ctx_owned;         // the chain frees filter_ctx after IOBUFCTRL_FREE
  char* real_name;       // owned copy of the file name of a named file
  iobuf* chain;          // the record below, NULL at the bottom
  int serial;            // chain number, shared by all records of a chain
  int depth;             // 0 at the bottom
  const char* description;
};
using iobuf_t = iobuf;

// Set by start-up when the debug flags ask for it; every debug line of the
// buffers, filters and openers is written only then.
extern int iobuf_debug_mode;

// ---- memory records ----

// An empty temp record with an 8192-byte buffer.
iobuf* iobuf_temp();
// A temp record holding exactly a copy of the n bytes; reading it gives
// them and then end of data.
iobuf* iobuf_temp_with_content(const void* bytes, size_t n);

// ---- chain operations ----

// Pushes `filter` with `context` onto `a` (flushing an output record
// first). With `owned` the chain frees the context after the filter's
// IOBUFCTRL_FREE. A failing flush is returned and nothing is pushed; a
// failing IOBUFCTRL_INIT is logged and returned, the filter stays pushed.
[[nodiscard]] int iobuf_push_filter2(iobuf* a, iobuf_filter_fn filter, void* context, int owned);
[[nodiscard]] int iobuf_push_filter(iobuf* a, iobuf_filter_fn filter, void* context);
// Removes the head filter, which must be `filter` (or the head filter ended
// on input already). A failing flush is returned and nothing is popped; a
// failing IOBUFCTRL_FREE is returned after the filter has been removed.
[[nodiscard]] int pop_filter(iobuf* a, iobuf_filter_fn filter);
// Pops until `a` has no record below it. Returns 0, or the first failure,
// at which it stops.
[[nodiscard]] int iobuf_pop_all_filters(iobuf* a);
// Flushes, releases and frees the whole chain; NULL gives 0. The result is
// the first failure of a flush or an IOBUFCTRL_FREE; a record whose release
// failed leaves the records below it open.
[[nodiscard]] int iobuf_close(iobuf* a);
// Abandons an output chain: every filter gets IOBUFCTRL_CANCEL, the chain
// is closed and the regular file that iobuf_create made for it is removed
// (only when the name still refers to that same file; a file that existed
// before, a device or a FIFO stays). An input chain is just closed.
[[nodiscard]] int iobuf_cancel(iobuf* a);

// ---- reading (input and temp records) ----

// The next byte, or -1 at end of data or at the read limit.
int iobuf_readbyte(iobuf* a);
// The inline form of iobuf_readbyte, for per-byte readers.
inline int iobuf_get(iobuf* a) {
  if (!a->slow_path && a->d.start < a->d.len) {
    a->read_count++;
    return a->d.data[a->d.start++];
  }
  return iobuf_readbyte(a);
}
// Reads up to n bytes into `buffer` (NULL discards them): the count, 0 for
// n 0, -1 when end of data came before any byte. Fewer than n bytes mean
// end of data: when a pushed filter ended, the next read goes on with the
// bytes below it.
[[nodiscard]] int iobuf_read(iobuf* a, void* buffer, unsigned n);
// Copies up to n bytes at the read position without consuming them; -1
// after the filter's end of data. Fewer than n bytes are normal: only what
// the record's buffer holds is shown.
[[nodiscard]] int iobuf_peek(iobuf* a, unsigned char* buffer, unsigned n);
// Drops n bytes, or with `to_end` everything up to end of data.
void iobuf_skip(iobuf* a, unsigned n, int to_end);
// Reads one line (up to and including its newline) into *line, which is
// allocated (256 bytes) when NULL and grown with xrealloc; NUL-terminated.
// Returns the bytes stored, 0 at end of data. When the line outgrows its
// buffer while longer than *max_length, it is cut: the rest of the line is
// dropped, a newline stored after the kept bytes and *max_length set to 0.
unsigned iobuf_read_line(iobuf* a, unsigned char** line, unsigned* line_size,
                         unsigned* max_length);
// Refills the buffer once its bytes are used up: the first new byte
// (consumed), or -1 at end of data, after an error, or once after a pushed
// filter ended (which pops it).
int underflow(iobuf* a);
// Limits later reads to n bytes from here; 0 removes the limit.
void iobuf_set_limit(iobuf* a, int n);

// ---- writing (output and temp records) ----

// 0, or ERR_FILE_WRITE when a flush failed (bytes already copied stay in
// the stream). Writing to a temp record fails only past 4 GiB.
[[nodiscard]] int iobuf_write(iobuf* a, const void* bytes, unsigned n);
[[nodiscard]] int iobuf_writebyte(iobuf* a, unsigned c);
[[nodiscard]] int iobuf_writestr(iobuf* a, const char* s);
// Passes the record's buffer to its filter: 0 or an ERR_* code. A temp
// record doubles its buffer instead (ERR_FILE_WRITE only at 4 GiB).
[[nodiscard]] int iobuf_flush(iobuf* a);
// Pops all filters of `temp` and writes its whole content to `dest`: 0, or
// ERR_FILE_WRITE when a pop or the write failed.
[[nodiscard]] int iobuf_write_temp(iobuf* dest, iobuf* temp);
// Copies min(n, bytes held) bytes of a temp record's buffer; their count.
size_t iobuf_temp_to_buffer(iobuf* temp, void* buffer, size_t n);

// ---- queries ----

// read_total + read_count.
uint32_t iobuf_tell(iobuf* a);
// With iobuf_debug_mode: one debug line per record of the chain.
void iobuf_print_chain(iobuf* a);

// ---- filters at the bottom of file chains and for partial lengths ----

// Between a record and a descriptor; description "file_filter(fd)". Named
// read descriptors are kept in a process-wide handle cache at release.
int file_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);
// Between a record and a socket; description "sock_filter".
int sock_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);
// The OpenPGP new-format length octets of n (RFC 4880, 4.2.2) in `out`:
// 1, 2 or 5 of them; returns their count.
unsigned new_format_length(uint32_t n, unsigned char out[5]);
// OpenPGP partial body lengths; description "block_filter".
int block_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);
// With `value` 0 pops the head block_filter (writing the final chunk on
// output); otherwise pushes one: on input `value` is the first length
// octet the parser already read, on output 512. Returns the pop's or the
// push's result.
[[nodiscard]] int set_partial_block_mode(iobuf* a, int value);
// Closes cached handles: all with NULL (result 0), else those of `name`
// (-1 when a close failed, else 0: 0/-1, not an ERR_* code).
[[nodiscard]] int fd_cache_invalidate(const char* name);

// ---- opening files, descriptors and sockets ----

// Input from a file; NULL or "-" is standard input, a special name (see
// iobuf_is_special_filename) its descriptor. NULL on failure, with errno
// set and no message: callers report it.
[[nodiscard]] iobuf* iobuf_open(const char* name);
// Output to a file, created or truncated; NULL or "-" is standard output.
[[nodiscard]] iobuf* iobuf_create(const char* name);
// An existing file opened for reading and writing, as an output record.
[[nodiscard]] iobuf* iobuf_openrw(const char* name);
// A record over an open descriptor: output when `mode` contains 'w', else
// input. Its descriptor is never cached.
[[nodiscard]] iobuf* iobuf_fdopen(int fd, const char* mode);
[[nodiscard]] iobuf* iobuf_sockopen(int sock, const char* mode);

// Allows names of the form "-&N" (descriptor N).
void iobuf_enable_special_filenames(int flag);
// True for NULL, "-" and, when enabled, "-&" followed by only decimal
// digits.
bool iobuf_is_special_filename(const char* name);

// ---- positioning, file queries and control ----

// Positions the file under the chain at `offset` and makes `a` read it
// directly (filters above the bottom record are popped): 0 or -1 (not an
// ERR_* code).
[[nodiscard]] int iobuf_seek(iobuf* a, off_t offset);
// The descriptor of the chain's bottom file_filter, or -1.
int iobuf_get_fd(iobuf* a);
// The name of the file under the chain; NULL for standard streams,
// descriptors and memory.
const char* iobuf_get_real_filename(iobuf* a);
// The bottom file_filter's name, display names ("[stdin]") included.
const char* iobuf_get_filename(iobuf* a);
// Size of the file under the chain; 0 when unknown. A size that does not
// fit in 32 bits sets *overflow (when given) and gives 0.
uint32_t iobuf_get_filelength(iobuf* a, int* overflow);
// The IOBUF_IOCTL_* commands; 0 when done, -1 otherwise (not an ERR_* code).
//   KEEP_OPEN (a, keep): the bottom descriptor is not closed at release.
//   INVALIDATE_CACHE (NULL, 0, name or NULL): fd_cache_invalidate (name).
//   NO_CACHE (a, flag): the bottom descriptor is closed, not cached.
//   FSYNC (NULL, 0, name): the named file is flushed to disk (fsync).
[[nodiscard]] int iobuf_ioctl(iobuf* a, int command, int value, const char* name);
void iobuf_set_no_cache(iobuf* a);
// A descriptor number given by the user as the runtime descriptor to use.
int osfhandle_to_fd(int handle, int for_write);

// ---- ownership helpers ----

struct iobuf_closer {
  void operator()(iobuf* a) const { (void)iobuf_close(a); }
};
// Owner of a chain whose close result the holder does not need (input).
using iobuf_ptr = std::unique_ptr<iobuf, iobuf_closer>;

// ---- test hooks ----

// Forgets the handle cache (closing its handles), the chain counter, the
// special-names switch, the debug switch and any injected failure.
void iobuf_test_reset();
// System calls of the file filters and openers that tests can make fail.
inline constexpr int IOBUF_TEST_READ = 1;
inline constexpr int IOBUF_TEST_WRITE = 2;
inline constexpr int IOBUF_TEST_CLOSE = 3;
inline constexpr int IOBUF_TEST_FSYNC = 4;
// Makes the nth (1 = next) call of kind `op` fail with errno `err`; n 0
// clears the injection of that kind.
void iobuf_test_fail_syscall(int op, int nth, int err);
// Calls `fn` with every buffer a chain or filter releases, after it has been
// wiped and before it is freed; NULL stops watching.
void iobuf_test_watch_freed(void (*fn)(const unsigned char* data, unsigned size));

}  // namespace ovk
