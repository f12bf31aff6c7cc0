// Puts the test card into vsmartcard's virtual reader: connects to vpcd
// (the reader driver inside pcscd) as its card and answers what vpcd
// sends, while a control socket inserts, removes and swaps cards and
// injects faults as a program under test runs.
//
//   vpcd_bridge --control SOCKET [--port N] [IMAGE]
//   vpcd_bridge --send SOCKET COMMAND...
//
// vpcd's protocol, over TCP to 127.0.0.1 (port 35963, 0x8C7B, by default):
// every frame is a 2-byte big-endian length and that many bytes. From vpcd,
// a 1-byte frame is a control code (0 power off, 1 power on, 2 reset, 4 the
// ATR, which is answered); any other frame is a command APDU, answered with
// the card's response APDU. A card is in the reader while the bridge is
// connected; vpcd notices a removal at its next poll.
//
// The control socket takes one command a line and answers each with a line
// starting "ok" or "error:":
//   insert IMAGE      put the card of an image file in the reader
//   remove            take it out
//   swap IMAGE        take the card out and put another in
//   fault SPEC        the next command meets a fault (tests/support/test_card.h:
//                     "sw 6982", "empty", "short", "long [N]", "endless", "remove")
//   clear             drop the faults not yet played
//   wait-seen [MS]    answer once the reader has powered the card up (10 s)
//                     and read its ATR
//   status            "ok absent", or "ok present seen" / "ok present unseen"
//   quit              end the bridge
// The second form sends one command, prints the answer and exits 0 for "ok".
//
// vpcd never gets an empty frame (it would wait for ever): a card that
// answers nothing is dropped and connected again, as one that went mute,
// which vpcd passes on as an empty answer. The card keeps its session and
// counts as seen again once vpcd has read its ATR on the new connection.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/test_card.h"

namespace {

using ovk::test::card_bytes;
using ovk::test::card_fault;
using ovk::test::test_card;
using clock_type = std::chrono::steady_clock;

constexpr int RETRY_MS = 10;
constexpr int DEFAULT_WAIT_MS = 10000;
constexpr size_t MAX_CONTROL_LINE = 4096;

void say(const char* fmt, const std::string& arg = "") {
  std::fprintf(stderr, "vpcd_bridge: ");
  std::fprintf(stderr, fmt, arg.c_str());
  std::fprintf(stderr, "\n");
}

struct control_client {
  int fd;
  std::string input;
  bool waiting = false;  // for the card to be seen
  clock_type::time_point deadline;
};

struct bridge {
  int port = 35963;
  int listen_fd = -1;
  std::vector<control_client> clients;

  test_card card;
  bool inserted = false;
  int vpcd = -1;
  std::string frames;          // bytes from vpcd not yet handled
  bool powered_since = false;  // powered up on this connection
  bool seen = false;           // ... and its ATR was read after that
  clock_type::time_point next_connect;
  bool quit = false;

  // A mute card keeps its power and session: vpcd takes the next
  // connection for the same card, and pcscd never learns of a change.
  void drop_connection(bool mute = false) {
    if (vpcd >= 0) close(vpcd);
    vpcd = -1;
    frames.clear();
    powered_since = mute && powered_since;
    seen = false;
    next_connect = clock_type::now() + std::chrono::milliseconds(RETRY_MS);
  }

  void try_connect() {
    if (!inserted || vpcd >= 0 || clock_type::now() < next_connect) return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      if (fd >= 0) close(fd);
      next_connect = clock_type::now() + std::chrono::milliseconds(RETRY_MS);
      return;
    }
    // One APDU is one small write each way: without these every exchange
    // waits out Nagle and the delayed ACK (some 40 ms).
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    vpcd = fd;
    say("connected to vpcd");
  }

  bool send_frame(const card_bytes& payload) {
    if (payload.empty() || payload.size() > 0xFFFF) return false;
    std::string out;
    out += char(payload.size() >> 8);
    out += char(payload.size() & 0xFF);
    out.append(payload.begin(), payload.end());
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = send(vpcd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  void handle_frame(const std::string& f) {
    card_bytes in(f.begin(), f.end());
    if (in.size() == 1) {
      switch (in[0]) {
        case 0:
          card.power_off();
          powered_since = seen = false;
          return;
        case 1:
        case 2:
          card.reset();
          powered_since = true;
          return;
        case 4:
          if (!send_frame(card.atr())) return drop_connection();
          if (powered_since && !seen) {
            seen = true;
            say("card seen");
          }
          return;
        default:
          return;  // unknown control codes are vpcd's own business
      }
    }
    card_bytes out = card.transmit(in);
    if (!card.present()) {
      say("card removed by a fault");
      inserted = false;
      return drop_connection();
    }
    if (out.size() > 0xFFFF) out.resize(0xFFFF);
    if (out.empty()) {
      say("the card answered nothing: dropping the connection");
      return drop_connection(true);
    }
    if (!send_frame(out)) drop_connection();
  }

  void read_vpcd() {
    char buf[8192];
    ssize_t n = recv(vpcd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      say("vpcd closed the connection");
      return drop_connection();
    }
    int one = 1;
    setsockopt(vpcd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);  // the kernel clears it
    frames.append(buf, size_t(n));
    while (vpcd >= 0 && frames.size() >= 2) {
      size_t len = size_t(uint8_t(frames[0])) << 8 | uint8_t(frames[1]);
      if (frames.size() < 2 + len) break;
      std::string f = frames.substr(2, len);
      frames.erase(0, 2 + len);
      if (len) handle_frame(f);
    }
  }

  std::string insert(const std::string& path) {
    if (inserted) return "error: a card is in the reader";
    std::string why;
    test_card fresh;
    if (!fresh.load(path, &why)) return "error: " + why;
    card = std::move(fresh);
    inserted = true;
    next_connect = clock_type::now();
    try_connect();
    return "ok";
  }

  void remove() {
    inserted = false;
    drop_connection();
  }

  std::string command(control_client& c, const std::string& line) {
    std::string word = line.substr(0, line.find(' '));
    std::string arg = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    if (word == "insert" && !arg.empty()) return insert(arg);
    if (word == "remove" && arg.empty()) {
      remove();
      return "ok";
    }
    if (word == "swap" && !arg.empty()) {
      std::string why;
      test_card probe;
      if (!probe.load(arg, &why)) return "error: " + why;
      remove();
      return insert(arg);
    }
    if (word == "fault") {
      card_fault f;
      std::string why;
      if (!inserted) return "error: no card in the reader";
      if (!ovk::test::parse_card_fault(arg, &f, &why)) return "error: " + why;
      card.inject(f);
      return "ok";
    }
    if (word == "clear" && arg.empty()) {
      card.clear_faults();
      return "ok";
    }
    if (word == "wait-seen") {
      int ms = arg.empty() ? DEFAULT_WAIT_MS : std::atoi(arg.c_str());
      if (seen) return "ok";
      c.waiting = true;
      c.deadline = clock_type::now() + std::chrono::milliseconds(ms);
      return "";
    }
    if (word == "status" && arg.empty())
      return !inserted ? "ok absent" : seen ? "ok present seen" : "ok present unseen";
    if (word == "quit" && arg.empty()) {
      quit = true;
      return "ok";
    }
    return "error: unknown command `" + line + "'";
  }

  static void reply(control_client& c, const std::string& text) {
    std::string line = text + "\n";
    (void)!send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);  // a gone client reads nothing
  }

  // Answers the complete lines a client has sent, up to a wait.
  void process_lines(control_client& c) {
    size_t nl;
    while (!c.waiting && (nl = c.input.find('\n')) != std::string::npos) {
      std::string line = c.input.substr(0, nl);
      c.input.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string answer = command(c, line);
      if (!answer.empty()) reply(c, answer);
    }
  }

  // False when the client has gone.
  bool read_client(control_client& c) {
    char buf[1024];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    c.input.append(buf, size_t(n));
    process_lines(c);
    return c.input.size() <= MAX_CONTROL_LINE;
  }

  void wake_waiters() {
    auto now = clock_type::now();
    for (auto& c : clients) {
      if (!c.waiting) continue;
      if (seen || now >= c.deadline) {
        c.waiting = false;
        reply(c, seen ? "ok" : "error: the reader has not powered the card up");
        process_lines(c);
      }
    }
  }

  int timeout_ms() const {
    auto now = clock_type::now();
    auto until = now + std::chrono::seconds(1);
    if (inserted && vpcd < 0) until = std::min(until, next_connect);
    for (const auto& c : clients)
      if (c.waiting) until = std::min(until, c.deadline);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    return ms < 0 ? 0 : int(ms) + 1;
  }

  void run() {
    while (!quit) {
      try_connect();
      wake_waiters();
      std::vector<pollfd> fds;
      fds.push_back({listen_fd, POLLIN, 0});
      if (vpcd >= 0) fds.push_back({vpcd, POLLIN, 0});
      size_t first_client = fds.size();
      for (const auto& c : clients) fds.push_back({c.fd, short(c.waiting ? 0 : POLLIN), 0});
      if (poll(fds.data(), fds.size(), timeout_ms()) < 0) {
        if (errno == EINTR) continue;
        say("poll: %s", std::strerror(errno));
        return;
      }
      if (vpcd >= 0 && fds[1].revents) read_vpcd();
      for (size_t i = clients.size(); i-- > 0;) {
        if (!fds[first_client + i].revents) continue;
        if (!read_client(clients[i])) {
          close(clients[i].fd);
          clients.erase(clients.begin() + long(i));
        }
      }
      if (fds[0].revents & POLLIN) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients.push_back({fd, {}, false, {}});
      }
    }
  }
};

bool unix_address(const std::string& path, sockaddr_un* sa) {
  *sa = {};
  sa->sun_family = AF_UNIX;
  if (path.size() >= sizeof sa->sun_path) return false;
  std::memcpy(sa->sun_path, path.c_str(), path.size() + 1);
  return true;
}

int send_command(const std::string& path, const std::string& text) {
  sockaddr_un sa;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !unix_address(path, &sa) ||
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    say("cannot reach the control socket %s", path);
    return 2;
  }
  std::string line = text + "\n";
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) return 2;
  std::string answer;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
  close(fd);
  std::printf("%s\n", answer.c_str());
  return answer.compare(0, 2, "ok") == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: vpcd_bridge --control SOCKET [--port N] [IMAGE]\n"
               "       vpcd_bridge --send SOCKET COMMAND...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "--send") {
    std::string text;
    for (size_t i = 2; i < args.size(); i++) text += (i > 2 ? " " : "") + args[i];
    return send_command(args[1], text);
  }

  bridge b;
  std::string control, image;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--control" && i + 1 < args.size())
      control = args[++i];
    else if (args[i] == "--port" && i + 1 < args.size())
      b.port = std::atoi(args[++i].c_str());
    else if (image.empty() && args[i][0] != '-')
      image = args[i];
    else
      return usage();
  }
  if (control.empty() || b.port <= 0 || b.port > 65535) return usage();
  signal(SIGPIPE, SIG_IGN);

  sockaddr_un sa;
  b.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (b.listen_fd < 0 || !unix_address(control, &sa)) return usage();
  unlink(control.c_str());
  if (bind(b.listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(b.listen_fd, 8) != 0) {
    say("cannot listen on %s", control);
    return 1;
  }
  if (!image.empty()) {
    std::string r = b.insert(image);
    if (r != "ok") {
      say("%s", r);
      unlink(control.c_str());
      return 1;
    }
  }
  b.run();
  unlink(control.c_str());
  return 0;
}
