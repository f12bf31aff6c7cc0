// Photo IDs: the image header table, the viewer run with the image file it
// is given, and a new photo ID from a file with its checks and questions.
#include "keymgmt/photoid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "frontend/services.h"
#include "keymgmt/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/packet.h"
#include "runtime/memory.h"
#include "runtime/ttyio.h"
#include "tests/support/capture.h"
#include "tests/support/secure_pool.h"

namespace ovk {
namespace {

// Builds the first `len` bytes of an image header, with the length low byte first. header(16, 1,
// 1) starts 10 00 01 01 and is zero from there on. For a short `len` the fields that do not fit
// are left out.
std::string header(uint16_t len, uint8_t version, uint8_t type) {
  std::string h(len, '\0');
  if (len > 0) h[0] = static_cast<char>(len & 0xFF);
  if (len > 1) h[1] = static_cast<char>(len >> 8);
  if (len > 2) h[2] = static_cast<char>(version);
  if (len > 3) h[3] = static_cast<char>(type);
  return h;
}

// A JFIF JPEG of `size` bytes (only its first ten bytes are looked at).
std::string jpeg(size_t size, const char* app = "JFIF") {
  // The length 6 is needed because the text holds a zero byte, at which a plain literal would end.
  // The application name then takes bytes 6 to 9.
  std::string d = std::string("\xFF\xD8\xFF\xE0\x00\x10", 6) + app;
  // Pads with "x" up to `size`; a size below ten would cut off the name.
  d.resize(size, 'x');
  return d;
}

TEST(PhotoIdTest, ImageHeaderTable) {
  // A `type` of -1 means the row does not check the type, and `len` counts only where `ok` is set.
  struct row {
    const char* what;
    std::string data;
    int ok, type;
    uint32_t len;
  } rows[] = {
      {"two bytes", std::string("\x10\x00", 2), 0, -1, 0},
      {"header longer than the data", header(16, 1, 1).substr(0, 10), 0, -1, 0},
      {"header without image", header(16, 1, 1), 0, 1, 0},
      {"jpeg", header(16, 1, 1) + "abc", 1, 1, 3},
      {"version 2 has type 0", header(16, 2, 1) + "abc", 1, 0, 3},
      {"three bytes have type 0", std::string("\x02\x00\x01", 3), 1, 0, 1},
      {"unknown type", header(16, 1, 9) + "z", 1, 9, 1},
  };
  for (const row& r : rows) {
    // The attribute only points into the row's string, which lives as long as the table.
    user_attribute attr{ATTRIB_IMAGE, reinterpret_cast<const uint8_t*>(r.data.data()),
                        static_cast<uint32_t>(r.data.size())};
    int type = -1;
    uint32_t len = 0;
    EXPECT_EQ(image_attribute_info(&attr, &type, &len) != 0, r.ok != 0) << r.what;
    // The type is compared for a failing row as well: a header of 16 bytes with no image behind it
    // is refused, yet its type 1 is still reported.
    if (r.type != -1) {
      EXPECT_EQ(type, r.type) << r.what;
    }
    if (r.ok) {
      // The length is that of the image without the header: 19 bytes with a 16 byte header leave
      // 3.
      EXPECT_EQ(len, r.len) << r.what;
    }
  }
  // The first argument is the image type, of which 1 is JPEG while 0 and 5 have no name of their
  // own. The second picks the form: 0 gives a file suffix, 3 and 9 give a MIME name.
  EXPECT_STREQ(image_type_name(1, 3), "image/jpeg");
  EXPECT_STREQ(image_type_name(0, 9), "image/x-unknown");
  EXPECT_STREQ(image_type_name(5, 0), "bin");
}

class PhotoViewerTest : public test::secure_pool_test {
 protected:
  void SetUp() override {
    secure_pool_test::SetUp();
    // The viewer records its arguments and copies the image it got.
    viewer_ = dir_.file("viewer");
    // The script appends to both files, so several runs in one test leave their traces in order.
    // Its exit status is 0 unless VIEWER_STATUS says otherwise.
    std::ofstream(viewer_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << dir_.file("args")
                           << "'\ncat \"$1\" >> '" << dir_.file("seen") << "'\nexit ${VIEWER_STATUS:-0}\n";
    chmod(viewer_.c_str(), 0700);
    // An allocated copy, because TearDown releases it with xfree.
    opt.temp_dir = xstrdup(dir_.path().c_str());
    pk_.version = 4;
    sk_.version = 4;
    // Only the second word shows up in the names of the image files, as A1B2C3D4.
    sk_.keyid[0] = 0x01020304;
    sk_.keyid[1] = 0xA1B2C3D4;
  }
  // The options are global, so each freed pointer is also set to null, and the exit status is
  // taken out of the environment again before another test runs the viewer.
  void TearDown() override {
    xfree(opt.photo_viewer);
    opt.photo_viewer = nullptr;
    xfree(opt.temp_dir);
    opt.temp_dir = nullptr;
    unsetenv("VIEWER_STATUS");
    secure_pool_test::TearDown();
  }
  // Frees the earlier setting first, so a test may call this more than once.
  void set_viewer(const std::string& text) {
    xfree(opt.photo_viewer);
    opt.photo_viewer = xstrdup(text.c_str());
  }
  // A file that was not written reads as an empty string, so a viewer that did not run shows up as
  // a failed comparison.
  std::string file(const char* name) {
    std::ifstream f(dir_.file(name));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  test::temp_dir dir_;
  std::string viewer_;
  public_key pk_{};
  secret_key sk_{};  // names the image files
};

TEST_F(PhotoViewerTest, EachImageGoesToTheViewerAsAFileNamedByTheKey) {
  // The two images have different contents, so the text collected by the viewer also proves the
  // order in which they were shown.
  std::string a = header(16, 1, 1) + "first", b = header(16, 2, 1) + "second",
              empty = header(16, 1, 1);
  user_attribute attrs[] = {
      {ATTRIB_IMAGE, reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint32_t>(a.size())},
      {ATTRIB_IMAGE, reinterpret_cast<const uint8_t*>(empty.data()),
       static_cast<uint32_t>(empty.size())},
      {7, reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint32_t>(a.size())},
      {ATTRIB_IMAGE, reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size())},
  };
  set_viewer(viewer_ + " %i");
  test::fd_capture err(2);
  photo_ids_show(attrs, 4, nullptr, &sk_, nullptr);
  // The attribute without image data and the one of type 7 are passed over silently.
  EXPECT_EQ(err.release(), "");
  // Only the two images with data; the version 2 header has type 0.
  EXPECT_EQ(file("seen"), "firstsecond");
  // The suffix follows the image type: type 1 gives "jpg" and type 0 gives "bin". The leading
  // slash in the searches makes sure that the key ID starts the file name.
  std::string args = file("args");
  EXPECT_NE(args.find("/A1B2C3D4.jpg\n"), std::string::npos) << args;
  EXPECT_NE(args.find("/A1B2C3D4.bin\n"), std::string::npos) << args;
}

TEST_F(PhotoViewerTest, FailuresEndTheDisplayWithOneLine) {
  // Both attributes hold the same image, so a second viewer run would leave "imgimg".
  std::string a = header(16, 1, 1) + "img";
  user_attribute attrs[] = {
      {ATTRIB_IMAGE, reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint32_t>(a.size())},
      {ATTRIB_IMAGE, reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint32_t>(a.size())},
  };
  set_viewer("");
  {
    test::fd_capture err(2);
    photo_ids_show(attrs, 2, nullptr, nullptr, nullptr);
    std::string text = err.release();
    EXPECT_NE(text.find("no photo viewer set\n"), std::string::npos) << text;
    EXPECT_NE(text.find("unable to display photo ID!\n"), std::string::npos) << text;
  }
  set_viewer(viewer_ + " %i");
  // The script copies the image before it exits with 3. The image is therefore seen although the
  // run counts as failed.
  setenv("VIEWER_STATUS", "3", 1);
  {
    test::fd_capture err(2);
    // Neither key is given, and the image still reaches the viewer: a key is only needed for the
    // file name.
    photo_ids_show(attrs, 2, nullptr, nullptr, nullptr);
    std::string text = err.release();
    EXPECT_NE(text.find("unable to display photo ID!\n"), std::string::npos) << text;
  }
  // The first failure ends the display.
  EXPECT_EQ(file("seen"), "img");
}

TEST_F(PhotoViewerTest, UnsetViewerIsTheDesktopOpener) {
  EXPECT_STREQ(DEFAULT_PHOTO_VIEWER, "xdg-open %I");
  std::string a = header(16, 1, 1) + "img";
  user_attribute attr{ATTRIB_IMAGE, reinterpret_cast<const uint8_t*>(a.data()),
                      static_cast<uint32_t>(a.size())};
  // With no opener on the search path the run fails, and the choice stays.
  const char* path = getenv("PATH");
  // Copied, since the pointer from getenv need not stay valid once setenv changes the variable.
  std::string saved = path ? path : "";
  setenv("PATH", dir_.path().c_str(), 1);
  test::fd_capture err(2);
  photo_ids_show(&attr, 1, nullptr, nullptr, nullptr);
  err.release();
  // Restored before the assertion below, which would leave the function early and keep the changed
  // path for later tests.
  setenv("PATH", saved.c_str(), 1);
  // The setup leaves the viewer null. The display fills it in with an allocated copy of the
  // default, which TearDown then frees.
  ASSERT_NE(opt.photo_viewer, nullptr);
  EXPECT_STREQ(opt.photo_viewer, "xdg-open %I");
}

class PhotoCreateTest : public PhotoViewerTest {
 protected:
  void SetUp() override {
    PhotoViewerTest::SetUp();
    // Answers are written into the pipe beforehand, and the questions read them from its other end
    // through the command descriptor.
    ASSERT_EQ(pipe(answers_), 0);
    opt.command_fd = answers_[0];
    tty_set_no_terminal(1);
  }
  void TearDown() override {
    tty_set_no_terminal(0);
    // Withdrawn before the pipe is closed, so that the option does not name a closed descriptor.
    opt.command_fd = -1;
    close(answers_[0]);
    close(answers_[1]);
    PhotoViewerTest::TearDown();
  }
  std::string put(const char* name, const std::string& bytes) {
    std::ofstream(dir_.file(name), std::ios::binary) << bytes;
    return dir_.file(name);
  }
  // The text is written before anything reads it, so it has to fit into the pipe's buffer. The
  // write end stays open: a question with no answer left would wait and not see an end of file.
  void answer(const std::string& text) {
    ASSERT_EQ(write(answers_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int answers_[2] = {-1, -1};
};

TEST_F(PhotoCreateTest, ChecksAndQuestions) {
  std::string small = put("small.jpg", jpeg(6144)), large = put("large.jpg", jpeg(6145));
  // The second file has the same first six bytes as a good one and differs only in the name after
  // them, so the marker bytes alone do not make a file acceptable.
  std::string png = put("x.png", "\x89PNG\r\n\x1a\nrest-of-it"), exif = put("exif.jpg", jpeg(100, "Exif"));

  // Exactly 6144 bytes: no size question.
  user_id* uid = photo_id_create(&pk_, small.c_str());
  ASSERT_NE(uid, nullptr);
  EXPECT_EQ(uid->ref, 1);
  ASSERT_EQ(uid->attribute_count, 1);
  EXPECT_EQ(uid->attributes[0].type, ATTRIB_IMAGE);
  // The stored attribute is a 16 byte header followed by the whole file, 6160 bytes here.
  EXPECT_EQ(uid->attributes[0].len, 16u + 6144u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(uid->attributes[0].data), 4),
            std::string("\x10\x00\x01\x01", 4));
  release_user_id(uid);

  // One byte more asks; "no" asks for another name, which is refused as
  // not JPEG twice and then cancelled with an empty name.
  answer("n\n" + png + "\n" + exif + "\n" + dir_.file("missing.jpg") + "\n\n");
  test::fd_capture err(2);
  // Each refused name leads to the question for another. The five queued lines are "n", three file
  // names and the empty one, which ends the call with null.
  uid = photo_id_create(&pk_, large.c_str());
  std::string text = err.release();
  EXPECT_EQ(uid, nullptr);
  EXPECT_NE(text.find("`" + png + "' is not a JPEG file"), std::string::npos) << text;
  EXPECT_NE(text.find("`" + exif + "' is not a JPEG file"), std::string::npos) << text;
  EXPECT_NE(text.find("unable to open JPEG file `" + dir_.file("missing.jpg") + "'"),
            std::string::npos)
      << text;

  // The call before has used up its answers, so this "y" is the first line read and accepts the
  // large file.
  answer("y\n");
  uid = photo_id_create(&pk_, large.c_str());
  ASSERT_NE(uid, nullptr);
  EXPECT_EQ(uid->attributes[0].len, 16u + 6145u);
  release_user_id(uid);
}

}  // namespace
}  // namespace ovk
