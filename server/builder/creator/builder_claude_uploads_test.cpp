// The AI Creator's pictures: the probe picture, data URLs and the store.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "builder/creator/builder_claude.hpp"
#include "platform/crypto.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::builder_claude {
namespace {

namespace fs = std::filesystem;

// Checks how a picture travels from a data URL into a per-account folder on disk and back. Small
// builders make byte strings with the right opening bytes and filler after them, since the type
// checks read the first bytes; url() then wraps them as the upload the decoder and the store
// receive. Rejections arrive as an UploadError whose code and message the tests compare as text.
// Store tests work on real files in a temporary directory and move file times back instead of
// waiting, so the limits on age and count can be tried at once. The last test shares one store
// between threads.
constexpr size_t MIB = 1048576;
const std::string PNG_HEAD("\x89PNG\r\n\x1a\n", 8);

// Only the eight signature bytes are real PNG; the rest is filler, so a result is good for type
// and size checks but not for a PNG reader. A size below 8 would cut the signature itself.
std::string png_of(size_t size) {
  std::string b = PNG_HEAD;
  b.resize(size, 'x');
  return b;
}
// jpeg_of(3) cuts the fourth byte off, which leaves ff d8 ff, the shortest JPEG start tried here.
std::string jpeg_of(size_t size) {
  std::string b = "\xff\xd8\xff\xe0";
  b.resize(size, 'j');
  return b;
}
// The explicit length of 16 is needed because the size field holds zero bytes: built from a plain
// literal, the string would end after "RIFF\x10". Cut to 12 bytes it still ends in WEBP.
std::string webp_of(size_t size) {
  std::string b("RIFF\x10\x00\x00\x00WEBPVP8 ", 16);
  b.resize(size, 'w');
  return b;
}
// The type is written as given and not compared with the bytes, so a test can declare image/webp
// over PNG content.
std::string url(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + crypto::base64_encode(bytes);
}

// Reads four bytes, highest first, as PNG stores its numbers. The step through uint8_t keeps a
// byte such as 0x89 from being sign-extended where char is signed. The caller must make sure that
// at + 3 is inside the string.
uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

TEST(Pictures, TheProbePictureIsATwoByTwoRedPng) {
  const std::string& png = RED_PNG();
  EXPECT_EQ(&png, &RED_PNG());  // made once
  // An ASSERT, because the chunk walk below indexes by the lengths it reads. 73 is the 8-byte
  // signature plus chunks of 25, 28 and 12 bytes.
  ASSERT_EQ(png.size(), 73u);
  EXPECT_EQ(crypto::hex(png),
            "89504e470d0a1a0a0000000d4948445200000002000000020802000000fdd49a73000000104944415478da63f8cfc0004"
            "40c100a001fee03fd635ebb5b0000000049454e44ae426082");
  EXPECT_EQ(png.substr(0, 8), PNG_HEAD);
  // Each chunk: length, tag, body, the CRC-32 of tag and body as zlib computes it.
  size_t at = 8;
  std::vector<std::string> tags;
  std::string idat;
  while (at < png.size()) {
    const uint32_t len = be32(png, at);
    const std::string tagged = png.substr(at + 4, 4 + len);
    tags.push_back(tagged.substr(0, 4));
    // The inner call yields zlib's starting value. The length field stays outside the sum, which
    // is why tagged begins at the tag.
    const uint32_t want = static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(tagged.data()), static_cast<uInt>(tagged.size())));
    EXPECT_EQ(be32(png, at + 8 + len), want) << tags.back();
    if (tags.back() == "IHDR") EXPECT_EQ(crypto::hex(tagged.substr(4)), "00000002000000020802000000");
    if (tags.back() == "IDAT") idat = tagged.substr(4);
    // 12 is the length, the tag and the CRC, four bytes each. The walk goes 8, 33, 61, 73 and so
    // ends exactly at the end of the picture.
    at += 12 + len;
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  std::string rows(64, '\0');
  // n goes in as the room available and comes back as the bytes written, 14 here, so the buffer is
  // trimmed to it before the comparison.
  uLongf n = rows.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &n, reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  rows.resize(n);
  // Two rows of seven bytes: a filter byte 00, then two pixels of ff0000.
  EXPECT_EQ(crypto::hex(rows), "00ff0000ff000000ff0000ff0000");
}

TEST(Pictures, TypesAreReadFromTheFirstBytes) {
  EXPECT_EQ(sniff_image(png_of(8)), "image/png");
  EXPECT_EQ(sniff_image(jpeg_of(3)), "image/jpeg");
  EXPECT_EQ(sniff_image(webp_of(12)), "image/webp");
  EXPECT_EQ(sniff_image(std::string("RIFF\x10\x00\x00\x00WEB", 11)), "");  // 11 bytes
  EXPECT_EQ(sniff_image("GIF89a"), "");
  EXPECT_EQ(sniff_image(""), "");
  EXPECT_EQ(image_extension("image/jpeg"), "jpg");
}

TEST(Pictures, DataUrlRulesInTheirOrder) {
  const std::string png = png_of(100);
  const std::string b64 = crypto::base64_encode(png);
  struct Case {
    std::string url;
    std::string code, message;  // empty code: accepted
  };
  // Most refusals break one rule and keep the rest good, so the message shows which check
  // answered. In "data:base64;image/png" the word base64 stands in the type's place and does not
  // count as the encoding mark. 100 bytes encode to 136 characters ending in "=="; dropping the
  // last leaves 135, which is not valid padding.
  const std::vector<Case> cases = {
      {"image/png;base64," + b64, "bad_image", "Send the picture as a data URL (data:image/png;base64,...)."},
      {"data:image/png;base64", "bad_image", "The picture data URL has no data."},
      {"data:image/png," + b64, "bad_image", "The picture must be base64 encoded."},
      {"data:base64;image/png," + b64, "bad_image", "The picture must be base64 encoded."},
      {"data:image/gif;base64," + b64, "bad_image", "Only PNG, JPEG or WEBP pictures can be sent."},
      {"data:image/png;base64," + b64.substr(0, 20) + "!" + b64.substr(20), "bad_image",
       "The picture data is not valid base64."},
      {"data:image/png;base64," + b64.substr(0, b64.size() - 1), "bad_image", "The picture data is not valid base64."},
      {"data:image/png;base64,", "bad_image", "The picture is empty."},
      {url("image/png", "just text"), "bad_image", "This is not a PNG, JPEG or WEBP picture."},
      {url("image/webp", png), "bad_image", "The picture's content does not match its type."},
      {url("image/png", png), "", ""},
      {"data: Image/PNG ; charset=x ; BASE64 ," + b64, "", ""},  // parts trimmed and in lower case
      {"data:image/png;base64," + b64.substr(0, 10) + " \n\t" + b64.substr(10), "", ""},  // white space goes
  };
  // Both directions are checked: a URL accepted against expectation fails on the empty code in the
  // try block, and one refused against expectation fails in the catch, where c.code is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 60));
    try {
      const Image img = decode_data_url(c.url);
      EXPECT_EQ(c.code, "");
      EXPECT_EQ(img.bytes, png);
      EXPECT_EQ(img.mime, "image/png");
    } catch (const UploadError& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // image/jpg holding a JPEG is a JPEG.
  const Image jpg = decode_data_url(url("image/jpg", jpeg_of(50)));
  EXPECT_EQ(jpg.mime, "image/jpeg");
}

TEST(Pictures, SizeLimitsOfADataUrl) {
  EXPECT_NO_THROW(decode_data_url(url("image/png", png_of(4 * MIB))));
  try {
    // The extra byte does not lengthen the Base64 text: 4194304 and 4194305 bytes both take
    // 5592408 characters. The limit on characters therefore cannot catch this picture, and the
    // decoded size has to be checked as well.
    decode_data_url(url("image/png", png_of(4 * MIB + 1)));
    ADD_FAILURE() << "4 MiB + 1 accepted";
  } catch (const UploadError& e) {
    EXPECT_EQ(e.code, "too_big");
    EXPECT_EQ(std::string(e.what()), "A picture may be at most 4 MB.");
    EXPECT_EQ(upload_status(e.code), 413);
  }
  // A data part beyond 5596504 characters is refused before it is decoded: even
  // as characters that are no Base64 at all.
  EXPECT_EQ(4 * ((4 * MIB + 2) / 3) + 4096, 5596504u);
  // One character over the limit. Were the text decoded first, the '!' characters would give
  // bad_image instead of too_big.
  const std::string over = "data:image/png;base64," + std::string(5596505, '!');
  try {
    decode_data_url(over);
    ADD_FAILURE();
  } catch (const UploadError& e) {
    EXPECT_EQ(e.code, "too_big");
  }
  // Exactly at the limit the length passes, so the decoder runs and it is the characters that are
  // refused.
  const std::string at_limit = "data:image/png;base64," + std::string(5596504, '!');
  try {
    decode_data_url(at_limit);
    ADD_FAILURE();
  } catch (const UploadError& e) {
    EXPECT_EQ(e.code, "bad_image");
  }
  EXPECT_EQ(upload_status("cap"), 409);
  EXPECT_EQ(upload_status("login"), 401);
  // "unknown" is a real code: load() throws it for a picture that is gone.
  EXPECT_EQ(upload_status("unknown"), 400);
}

// ---------------------------------------------------------------------------
// The store

class StoreTest : public ::testing::Test {
 protected:
  // Declared before the store, whose initializer uses its path; being destroyed in reverse order,
  // the directory also outlives the store. Each test gets a new fixture and so starts with no
  // pictures.
  testing::TempDir tmp;
  // File times are the wall clock's: the store's clock is the wall clock too.
  UploadStore store{tmp.path() / "builder_uploads", [] { return _now_ms(); }};
  // One minute past the age limit, so the time a test takes to run cannot tip the result.
  static constexpr int64_t OLD = UPLOAD_MAX_AGE_MS + 60000;

  // Dereferences without a check, so the account must not be blank: folder() gives no value for
  // one.
  fs::path dir(const std::string& account) { return *store.folder(account); }
  // Moves the file's own write time back, which is what the store compares with its clock. The
  // file must exist already.
  void age(const fs::path& file, int64_t ms) {
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::milliseconds(ms));
  }
  // A folder that does not exist gives an empty list through the error code instead of an
  // exception. Sorting is needed because directory order is unspecified.
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives "code: message" for a refusal and an empty string when nothing was thrown. Other
  // exceptions pass through and fail the test.
  static std::string code_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const UploadError& e) {
      return e.code + ": " + e.what();
    }
    return "";
  }
};

TEST_F(StoreTest, PicturesLiveInTheAccountsHashedFolder) {
  EXPECT_EQ(dir("trader1"), tmp.path() / "builder_uploads" / "be63fb56411ec473");
  EXPECT_EQ(dir(" trader1 "), dir("trader1"));  // by account key
  EXPECT_FALSE(store.folder("  ").has_value());

  const std::string png = png_of(300);
  const std::string id = store.save("trader1", url("image/png", png));
  EXPECT_EQ(id.size(), 24u);
  EXPECT_TRUE(IMAGE_ID_RE(id));
  EXPECT_EQ(names(dir("trader1")), std::vector<std::string>{id + ".png"});
  const std::string jid = store.save("trader1", url("image/jpg", jpeg_of(200)));
  EXPECT_TRUE(fs::exists(dir("trader1") / (jid + ".jpg")));

  // Asked for in the reverse of the order saved, to show that the result follows the order of the
  // request.
  const std::vector<Image> loaded = store.load("trader1", {jid, id});
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].mime, "image/jpeg");
  EXPECT_EQ(loaded[1].bytes, png);
  EXPECT_EQ(loaded[1].mime, "image/png");

  EXPECT_EQ(code_of([&] { store.save("", url("image/png", png)); }),
            "login: Sign in first - pictures belong to an account.");
  EXPECT_EQ(code_of([&] { store.load("", {id}); }), "login: Sign in first - pictures belong to an account.");
  // Another account does not see them.
  EXPECT_EQ(code_of([&] { store.load("trader2", {id}); }),
            "unknown: A picture is no longer available (pictures are kept for one hour) - attach it again.");
}

TEST_F(StoreTest, LoadingRefusesBadIdsAndGonePictures) {
  const std::string id = store.save("trader1", url("image/png", png_of(50)));
  EXPECT_EQ(code_of([&] { store.load("trader1", {"0123456789abcde"}); }), "bad_id: Unknown picture id.");
  EXPECT_EQ(code_of([&] { store.load("trader1", {"../../etc/passwd0"}); }), "bad_id: Unknown picture id.");
  // 24 characters is the length of a saved id, so here it is the capital letters that are refused.
  EXPECT_EQ(code_of([&] { store.load("trader1", {std::string(24, 'A')}); }), "bad_id: Unknown picture id.");
  // Damaged: the content does not match the extension, or the file is empty.
  const fs::path p = dir("trader1") / (id + ".png");
  testing::write_file(p, jpeg_of(40));
  EXPECT_EQ(code_of([&] { store.load("trader1", {id}); }).substr(0, 8), "unknown:");
  testing::write_file(p, "");
  EXPECT_EQ(code_of([&] { store.load("trader1", {id}); }).substr(0, 8), "unknown:");
  // Swept after an hour: gone.
  const std::string id2 = store.save("trader1", url("image/png", png_of(50)));
  age(dir("trader1") / (id2 + ".png"), OLD);
  // The count is 1 because the emptied first file is still fresh and stays.
  EXPECT_EQ(store.sweep(), 1);
  EXPECT_EQ(code_of([&] { store.load("trader1", {id2}); }),
            "unknown: A picture is no longer available (pictures are kept for one hour) - attach it again.");
}

TEST_F(StoreTest, TwelvePicturesWaitAtMostAndOldOnesDoNotCount) {
  const std::string pic = url("image/png", png_of(64));
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(store.save("trader1", pic));
  EXPECT_EQ(code_of([&] { store.save("trader1", pic); }),
            "cap: At most 12 pictures can wait for a build - send the build or remove some.");
  // A partial file does not count; a picture older than an hour is swept by the save.
  testing::write_file(dir("trader1") / "0123456789abcdef0123.tmp", "x");
  age(dir("trader1") / (ids[0] + ".png"), OLD);
  // Saving sweeps before it counts: the aged picture goes, 11 remain and this one fits. If the
  // partial file counted as well, 11 + 1 would reach the cap and the save would be refused.
  const std::string thirteenth = store.save("trader1", pic);
  EXPECT_FALSE(fs::exists(dir("trader1") / (ids[0] + ".png")));
  EXPECT_TRUE(fs::exists(dir("trader1") / (thirteenth + ".png")));
  // The cap is per account.
  EXPECT_NO_THROW(store.save("trader2", pic));
}

TEST_F(StoreTest, DeletingTouchesOnlyTheAccountsOwnWellFormedIds) {
  const std::string pic = url("image/png", png_of(64));
  const std::string a = store.save("trader1", pic);
  const std::string b = store.save("trader1", pic);
  const std::string other = store.save("trader2", pic);
  // Just a is counted. The id in other is well formed, but it is looked up in trader1's folder,
  // where it does not exist.
  EXPECT_EQ(store.remove("trader1", {a, other, "..", "0123", std::string(16, 'f')}), 1);
  EXPECT_TRUE(fs::exists(dir("trader2") / (other + ".png")));
  // With no account, remove() returns 0, unlike save() and load(), which throw "login". The next
  // line shows that b was left alone.
  EXPECT_EQ(store.remove("", {b}), 0);
  EXPECT_EQ(store.remove("trader1", {b}), 1);
  EXPECT_FALSE(fs::exists(dir("trader1")));  // the empty folder goes too
  const std::string c = store.save("trader1", pic);
  store.save("trader1", pic);
  EXPECT_EQ(store.clear("trader1"), 2);
  EXPECT_FALSE(fs::exists(dir("trader1") / (c + ".png")));
  EXPECT_EQ(store.clear("trader1"), 0);
  EXPECT_TRUE(fs::exists(dir("trader2") / (other + ".png")));
}

TEST_F(StoreTest, TheSweepTakesOldPicturesAndPartialFilesOfEveryAccount) {
  const std::string pic = url("image/png", png_of(64));
  const std::string fresh = store.save("trader1", pic);
  const std::string old = store.save("trader2", pic);
  age(dir("trader2") / (old + ".png"), OLD);
  // A crash's leftovers: a partial file and a stray picture name, both old.
  testing::write_file(dir("trader2") / "half.tmp", "x");
  age(dir("trader2") / "half.tmp", OLD);
  // Not the store's: a folder of another name and a file of another kind stay.
  testing::write_file(tmp.path() / "builder_uploads" / "notes" / "a.png", "x");
  age(tmp.path() / "builder_uploads" / "notes" / "a.png", OLD);
  testing::write_file(dir("trader1") / "keep.txt", "x");
  age(dir("trader1") / "keep.txt", OLD);

  // The two are trader2's old picture and half.tmp. With both gone that folder is empty and is
  // removed too.
  EXPECT_EQ(store.sweep(), 2);
  EXPECT_FALSE(fs::exists(dir("trader2")));
  EXPECT_TRUE(fs::exists(dir("trader1") / (fresh + ".png")));
  EXPECT_TRUE(fs::exists(tmp.path() / "builder_uploads" / "notes" / "a.png"));
  // The station's wipe: every picture and partial file, whatever its age.
  testing::write_file(dir("trader1") / "new.tmp", "x");
  // Takes the fresh picture and new.tmp. keep.txt stays, and so its folder does as well.
  EXPECT_EQ(store.sweep(SWEEP_ALL_MS), 2);
  EXPECT_EQ(names(dir("trader1")), std::vector<std::string>{"keep.txt"});
  // No root folder: nothing to do.
  UploadStore none(tmp.path() / "missing");
  EXPECT_EQ(none.sweep(), 0);
}

TEST(Concurrency, TwoUploadsOfOneAccountCannotBothPassTheCap) {
  testing::TempDir tmp;
  UploadStore store(tmp.path() / "u");
  const std::string pic = url("image/png", png_of(64));
  // Ten waiting pictures leave room for two, so of the six threads below two must save and four
  // must be refused. If counting and writing were not one step, two threads could both see 11 and
  // both save.
  for (int i = 0; i < 10; ++i) store.save("trader1", pic);
  std::atomic<int> saved{0}, capped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      try {
        store.save("trader1", pic);
        ++saved;
      } catch (const UploadError& e) {
        // A refusal with another code is counted nowhere, so the totals would then fall short of
        // six.
        if (e.code == "cap") ++capped;
      }
      // Sweeping while others save must not take their fresh files; a file lost that way would
      // free a place and let a third save through.
      store.sweep();
    });
  // The threads hold references to the locals, so all are joined before the counters are read and
  // the store goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved.load(), 2);
  EXPECT_EQ(capped.load(), 4);
}

}  // namespace
}  // namespace qzv::builder_claude
