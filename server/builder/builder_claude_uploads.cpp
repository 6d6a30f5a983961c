// The AI Creator's pictures: type by magic bytes, data URLs with their limits, the
// probe picture, and the store that keeps each account's pictures until their
// build (an hour at most).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "builder/builder_claude.hpp"
#include "core/config.hpp"
#include "core/user_key.hpp"
#include "platform/crypto.hpp"
#include "platform/fsutil.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::builder_claude {

namespace fs = std::filesystem;

namespace {

// Takes pictures in as data URLs, checks them, and keeps them as files in one folder per account
// until they are loaded, removed or too old. A picture passes decode_data_url, which settles its
// type from its bytes, and UploadStore::save then writes it under a random id. load turns ids back
// into pictures and checks the bytes again. save, remove, clear and sweep change the folders under
// mu_, while load takes no lock. Refusals travel as UploadError, whose code upload_status maps to
// an HTTP status.
constexpr size_t MIB = 1048576;
// An account's folder name is this many hex digits of a SHA-256, so 16 digits carry 64 bits.
// sweep() recognises account folders by this same length, so folders made under another value
// would no longer be swept.
constexpr size_t ACCOUNT_DIR_CHARS = 16;
// A stored file is never larger than a picture; reading stops a little beyond.
constexpr size_t READ_CAP = IMAGE_MAX_BYTES + 1;

constexpr std::string_view NOT_DATA_URL = "Send the picture as a data URL (data:image/png;base64,...).";
constexpr std::string_view URL_WITHOUT_DATA = "The picture data URL has no data.";
constexpr std::string_view NOT_BASE64 = "The picture must be base64 encoded.";
constexpr std::string_view BAD_TYPE = "Only PNG, JPEG or WEBP pictures can be sent.";
constexpr std::string_view TOO_BIG = "A picture may be at most %d MB.";
constexpr std::string_view BAD_BASE64 = "The picture data is not valid base64.";
constexpr std::string_view EMPTY = "The picture is empty.";
constexpr std::string_view NOT_PICTURE = "This is not a PNG, JPEG or WEBP picture.";
constexpr std::string_view MISMATCH = "The picture's content does not match its type.";
constexpr std::string_view LOGIN = "Sign in first - pictures belong to an account.";
constexpr std::string_view CAP = "At most %d pictures can wait for a build - send the build or remove some.";
constexpr std::string_view BAD_ID = "Unknown picture id.";
constexpr std::string_view GONE =
    "A picture is no longer available (pictures are kept for one hour) - attach it again.";

// Must list what image_extension can return. A type added there but not here would be saved, yet
// never counted, loaded, removed or swept.
const std::vector<std::string> PICTURE_EXTENSIONS = {"png", "jpg", "webp"};

// True for an empty text as well, so the caller has to check the length itself.
bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string with_number(std::string_view pattern, int64_t n) { return pyfmt::fill(pattern, {std::to_string(n)}); }

// The file's extension without the point ("" when it has none).
std::string extension_of(const fs::path& p) {
  // The extension comes with its point: "a.png" gives ".png" and then "png". Case is kept, so
  // "a.PNG" gives "PNG", which matches no known extension.
  std::string e = u8path::to_utf8(p.extension());
  return e.empty() ? e : e.substr(1);
}

// A picture of the account: a regular file "<id>.<png|jpg|webp>".
bool counted(const fs::directory_entry& e) {
  // The id check keeps foreign files such as "notes.png" from using up an account's places. A
  // ".tmp" file does not count either, since it is not a finished picture.
  std::error_code ec;
  if (!e.is_regular_file(ec)) return false;
  const std::string ext = extension_of(e.path());
  return std::find(PICTURE_EXTENSIONS.begin(), PICTURE_EXTENSIONS.end(), ext) != PICTURE_EXTENSIONS.end() &&
         IMAGE_ID_RE(u8path::to_utf8(e.path().stem()));
}

// A file a sweep may take: a regular file "*.png|jpg|webp|tmp", whatever its name.
bool sweepable(const fs::directory_entry& e) {
  // Includes "tmp" so that a temporary file left by an interrupted save goes away by age like a
  // picture.
  std::error_code ec;
  if (!e.is_regular_file(ec)) return false;
  const std::string ext = extension_of(e.path());
  return ext == "tmp" || std::find(PICTURE_EXTENSIONS.begin(), PICTURE_EXTENSIONS.end(), ext) != PICTURE_EXTENSIONS.end();
}

// The file's modification time in epoch ms; none when it cannot be read.
std::optional<int64_t> mtime_ms(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch than the system clock. Without this step the
  // result could not be compared with the store's clock.
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// The folder's entries; an unreadable folder counts as empty.
std::vector<fs::directory_entry> entries(const fs::path& folder) {
  // Collects the entries first, so callers can delete files while they loop without disturbing a
  // running directory iterator. A listing that fails midway gives what was read up to then.
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

void remove_if_empty(const fs::path& folder) {
  std::error_code ec;
  // fs::remove refuses a folder that still has content, so a file arriving after the is_empty
  // check is not lost. The failure stays in ec and is ignored.
  if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
}

// PNG numbers are big-endian whatever the machine: 258 becomes the bytes 00 00 01 02.
void put_u32(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xff);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// Writes length, tag, body and CRC. The length counts the body alone, while the CRC covers tag and
// body, which is why both are joined first. IEND with its empty body takes 12 bytes: a zero
// length, four for the tag and four for the CRC.
void put_chunk(std::string& out, std::string_view tag, std::string_view body) {
  put_u32(out, static_cast<uint32_t>(body.size()));
  std::string tagged(tag);
  tagged += body;
  out += tagged;
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(tagged.data()),
                          static_cast<uInt>(tagged.size()));
  put_u32(out, static_cast<uint32_t>(crc));
}

}  // namespace

// Judges by the leading bytes and decodes nothing further; an empty result means no known type.
// The size tests come first because substr(8, 4) throws on a view shorter than 8 bytes. In WEBP,
// bytes 4 to 7 hold the RIFF length, so they are skipped.
std::string sniff_image(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return {};
}

// Also serves as the list of accepted types: an empty result means refused. It does not know
// "image/jpg", so decode_data_url rewrites that alias before asking.
std::string image_extension(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return {};
}

// The remaining codes thrown here, bad_image, bad_id and unknown, share 400.
int upload_status(std::string_view code) {
  if (code == "too_big") return 413;
  if (code == "cap") return 409;
  if (code == "login") return 401;
  return 400;
}

// Checks run from cheap to costly: header, rough length, decoding, exact size, then content. Each
// fail() throws, so the lines after it may rely on the condition it tested. The returned type is
// the one found in the bytes, which by then equals the claimed one.
Image decode_data_url(std::string_view url, size_t largest) {
  const auto fail = [](const char* code, std::string_view text) { throw UploadError(code, std::string(text)); };
  // Whole MiB for the message, rounded down: 5242880 gives "5".
  const std::string mb = std::to_string(largest / MIB);
  if (!url.starts_with("data:")) fail("bad_image", NOT_DATA_URL);
  const size_t comma = url.find(',');
  if (comma == std::string_view::npos) fail("bad_image", URL_WITHOUT_DATA);
  std::vector<std::string> parts;
  // For "data:image/png;base64,AAAA" the comma is at 21, the header is "image/png;base64", and the
  // parts become "image/png" and "base64".
  const std::string_view header = url.substr(5, comma - 5);
  for (size_t at = 0;;) {
    const size_t semi = header.find(';', at);
    // On the last part semi is npos, and the huge count that results is cut by substr to the end
    // of the header.
    parts.push_back(pyfmt::lower_ascii(pyfmt::strip(header.substr(at, semi - at))));
    if (semi == std::string_view::npos) break;
    at = semi + 1;
  }
  // Starts after the first part, which is the type, so "data:base64,..." is refused. parts holds
  // at least one entry, so begin() + 1 is valid.
  if (std::find(parts.begin() + 1, parts.end(), "base64") == parts.end()) fail("bad_image", NOT_BASE64);
  std::string claimed = parts.front();
  if (claimed == "image/jpg") claimed = "image/jpeg";
  if (image_extension(claimed).empty()) fail("bad_image", BAD_TYPE);
  const std::string_view data = url.substr(comma + 1);
  // Characters, not bytes: a data part is ASCII, and anything else fails below anyway.
  const size_t most = 4 * ((largest + 2) / 3) + 4096;
  // Refuses overlong data before any decoding. Base64 needs 4 characters per 3 bytes: a limit of
  // 3145728 bytes gives 4194304, plus 4096 spare, so 4198400. The byte count is tested first
  // because characters never outnumber bytes, which spares short data the character count.
  if (data.size() > most && pyfmt::cp_len(data) > most) fail("too_big", pyfmt::fill(TOO_BIG, {mb}));
  std::string packed;
  packed.reserve(data.size());
  for (size_t i = 0; i < data.size();) {
    // decode_cp moves i forward, as the loop has no step of its own. Whitespace is dropped and
    // other input is copied byte for byte, even when it is no valid character, so that the strict
    // decoder refuses it.
    const size_t from = i;
    const int32_t cp = pyfmt::decode_cp(data, i);
    if (cp >= 0 && pyfmt::is_space_cp(cp)) continue;
    packed.append(data, from, i - from);
  }
  std::optional<std::string> bytes = crypto::base64_decode_strict(packed);
  if (!bytes) fail("bad_image", BAD_BASE64);
  if (bytes->empty()) fail("bad_image", EMPTY);
  // The exact limit. The rough one above lets through up to 4096 extra characters, about 3072
  // bytes too many.
  if (bytes->size() > largest) fail("too_big", pyfmt::fill(TOO_BIG, {mb}));
  const std::string real = sniff_image(*bytes);
  if (real.empty()) fail("bad_image", NOT_PICTURE);
  if (real != claimed) fail("bad_image", MISMATCH);
  return Image{std::move(*bytes), real};
}

// Builds the file by hand: raw rows, zlib, then the three chunks a PNG needs. Each row starts with
// a filter byte, so a 2 by 2 picture has two rows of 1 + 6 bytes, 14 in total.
std::string _png(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  std::string rows;
  rows.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
  for (uint32_t y = 0; y < height; ++y) {
    rows += '\0';  // no filter
    for (uint32_t x = 0; x < width; ++x) {
      rows += static_cast<char>(r);
      rows += static_cast<char>(g);
      rows += static_cast<char>(b);
    }
  }
  // compressBound gives the worst case for the buffer. compress2 then overwrites size with the
  // real length, and the resize cuts off the unused rest.
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
                static_cast<uLong>(rows.size()), 9) != Z_OK)
    throw std::runtime_error("the picture could not be compressed");
  packed.resize(size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, RGB, deflate, no filter, no interlace
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

// Encoded once, on the first call; later calls get a reference to the same string.
const std::string& RED_PNG() {
  static const std::string png = _png(2, 2, 255, 0, 0);
  return png;
}

// ---------------------------------------------------------------------------
// The store

UploadStore::UploadStore(std::optional<fs::path> root, Clock clock) : root_(std::move(root)), clock_(std::move(clock)) {}

// Without a root of its own the store asks the configuration on each call, so the path is not
// fixed at construction.
fs::path UploadStore::root() const { return root_ ? *root_ : config::PATHS().data_dir / std::string(UPLOADS_FOLDER); }

// A supplied clock must give epoch milliseconds, because sweep_folder subtracts file times from
// it.
int64_t UploadStore::now() const { return clock_ ? clock_() : _now_ms(); }

// Hashing the key keeps account text out of the path. No key means no folder: save and load then
// refuse with "login", while remove and clear return 0. The folder is not created here.
std::optional<fs::path> UploadStore::folder(std::string_view account) const {
  const std::string key = user_key::user_key(account);
  if (key.empty()) return std::nullopt;
  return root() / crypto::sha256_hex(key).substr(0, ACCOUNT_DIR_CHARS);
}

// The caller must hold mu_. A file goes when it is older than the limit; one exactly at the limit
// stays, as does one whose time cannot be read. An emptied folder is removed too.
int64_t UploadStore::sweep_folder(const fs::path& folder, int64_t now_ms) {
  int64_t n = 0;
  for (const auto& e : entries(folder)) {
    if (!sweepable(e)) continue;
    const auto t = mtime_ms(e.path());
    if (!t || now_ms - *t <= UPLOAD_MAX_AGE_MS) continue;
    if (fsutil::remove_file(e.path())) ++n;
  }
  remove_if_empty(folder);
  return n;
}

// Decoding happens before the lock, so a large or bad picture does not hold up other calls. User
// mistakes come out as UploadError, a failed write as std::runtime_error.
std::string UploadStore::save(std::string_view account, std::string_view data_url) {
  const auto dir = folder(account);
  if (!dir) throw UploadError("login", std::string(LOGIN));
  Image picture = decode_data_url(data_url, IMAGE_MAX_BYTES);
  std::lock_guard lock(mu_);
  // Expired pictures go before the count, so they do not take places under the cap. The lock stays
  // held until the write is done; otherwise two saves could both take the last place.
  sweep_folder(*dir, now());
  const auto all = entries(*dir);
  const auto waiting = std::count_if(all.begin(), all.end(), counted);
  if (static_cast<size_t>(waiting) >= UPLOAD_CAP)
    throw UploadError("cap", with_number(CAP, static_cast<int64_t>(UPLOAD_CAP)));
  std::error_code ec;
  // Has to follow the sweep, which may just have removed the emptied folder. ec is not checked;
  // written.ok decides whether the save succeeded.
  fs::create_directories(*dir, ec);
  const std::string id = crypto::hex(crypto::random_bytes(IMAGE_ID_BYTES));
  const fs::path target = *dir / (id + "." + image_extension(picture.mime));
  // The temporary file lies beside its target. Its ending keeps it out of counted() but within
  // reach of sweepable().
  const fsutil::IoResult written = fsutil::replace_file(target, picture.bytes, *dir / (id + ".tmp"));
  if (!written.ok) throw std::runtime_error(written.error);
  return id;
}

// All or nothing: one bad or missing id throws and no pictures are returned. The result follows
// the order of ids, and an id given twice yields its picture twice.
std::vector<Image> UploadStore::load(std::string_view account, const std::vector<std::string>& ids) const {
  const auto dir = folder(account);
  if (!dir) throw UploadError("login", std::string(LOGIN));
  std::vector<Image> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    // Must come before the path is built, since the id becomes part of a file name.
    if (!IMAGE_ID_RE(id)) throw UploadError("bad_id", std::string(BAD_ID));
    std::optional<Image> found;
    for (const std::string& ext : PICTURE_EXTENSIONS) {
      const fs::path p = *dir / (id + "." + ext);
      std::error_code ec;
      if (!fs::exists(p, ec)) continue;
      std::optional<std::string> bytes = fsutil::read_file(p, nullptr, READ_CAP);
      const std::string real = bytes ? sniff_image(*bytes) : std::string();
      // The content is checked again, as the file may have changed on disk. The first extension
      // that exists decides; a bad file leaves found empty and ends as "unknown".
      if (!bytes || bytes->empty() || real.empty() || image_extension(real) != ext) break;
      found = Image{std::move(*bytes), real};
      break;
    }
    if (!found) throw UploadError("unknown", std::string(GONE));
    out.push_back(std::move(*found));
  }
  return out;
}

// Counts deleted files, not ids. Malformed, unknown and repeated ids are passed over, so asking
// twice does no harm and the second call returns 0.
int64_t UploadStore::remove(std::string_view account, const std::vector<std::string>& ids) {
  const auto dir = folder(account);
  if (!dir) return 0;
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const std::string& id : ids) {
    if (!IMAGE_ID_RE(id)) continue;  // never a path from a text of another form
    for (const std::string& ext : PICTURE_EXTENSIONS) {
      const fs::path p = *dir / (id + "." + ext);
      std::error_code ec;
      if (fs::is_regular_file(p, ec) && fsutil::remove_file(p)) ++n;
    }
  }
  remove_if_empty(*dir);
  return n;
}

// Deletes finished pictures alone. A ".tmp" file stays for the sweep and keeps the folder in place
// until then.
int64_t UploadStore::clear(std::string_view account) {
  const auto dir = folder(account);
  if (!dir) return 0;
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& e : entries(*dir))
    if (counted(e) && fsutil::remove_file(e.path())) ++n;
  remove_if_empty(*dir);
  return n;
}

int64_t UploadStore::sweep(std::optional<int64_t> now_ms) {
  const fs::path base = root();
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return 0;
  // Read once, so that all folders are judged by the same moment.
  const int64_t t = now_ms ? *now_ms : now();
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& e : entries(base)) {
    const std::string name = u8path::to_utf8(e.path().filename());
    // Only folders named like those of folder(), 16 lowercase hex digits, are touched; anything
    // else under the root stays.
    if (name.size() != ACCOUNT_DIR_CHARS || !lower_hex(name) || !e.is_directory(ec)) continue;
    n += sweep_folder(e.path(), t);
  }
  return n;
}

}  // namespace qzv::builder_claude
