#pragma once
// The trading journal: one record per trade, opened when a chart window reports
// a new position and closed when it reports the position flat. Each record is a
// compact JSON file with up to two PNG pictures in the folder `journal` of the
// data folder; an index in memory serves the list and follows the folder on
// every look (files dropped in or removed by hand join or leave it).
//
// The routes call the journal from the loop and from workers: one re-entrant
// lock guards the index and every read-modify-write of the files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.hpp"
#include "platform/json_out.hpp"

namespace qzv::journal {

using json = qzv::json;

inline constexpr int64_t VERSION = 1;
inline constexpr int64_t OPEN_DEDUPE_MS = 8000;
inline constexpr size_t MAX_IMAGE_BYTES = 8388608;
inline constexpr size_t MAX_NOTE_CHARS = 4000;
inline constexpr size_t MAX_SETUP_CHARS = 80;
inline constexpr size_t MAX_TAGS = 12;
inline constexpr size_t MAX_TAG_CHARS = 32;
inline constexpr size_t MAX_TF_CHARS = 16;
inline constexpr size_t SUMMARY_TEXT_CHARS = 160;
inline constexpr std::string_view MODE_KEY = "journal.mode";

// A refusal with its sentence (the routes answer it with status 400).
struct JournalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A record file that is there but cannot be read as a record (a cut or garbled
// file): it is kept as it is, and nothing but delete touches it (status 409).
struct DamagedError : std::runtime_error {
  explicit DamagedError(const std::string& id)
      : std::runtime_error("the journal record " + id + " is damaged - it was kept as it is") {}
};
// A record or picture write that failed (a full or unwritable disk): the old
// files stay (status 503). The reason is the file layer's sentence.
struct WriteError : std::runtime_error {
  explicit WriteError(const std::string& reason)
      : std::runtime_error("the journal record could not be written: " + reason) {}
};

// "J", 8 digits, "-", 6 digits, "-", 4 to 12 lower-case hex digits.
bool valid_id(std::string_view id);
// The last epoch ms whose date in the computer's local time zone still has a
// four-digit year (the local 9999-12-31 23:59:59.999): record ids carry that date,
// so the time fields of a record are whole milliseconds from 0 up to it.
int64_t last_stamp();
bool stamp_in_range(int64_t ms);
// The whole number of a JSON number (a float cut towards zero); none when it has
// no int64 value (an unsigned number beyond int64 does not wrap) or is no number.
std::optional<int64_t> whole_of(const json& v);
// The sentence for a time field outside that range (or no whole number).
std::string whole_number_text(std::string_view field);
// The PNG bytes of a data URL or of bare Base64, or none.
std::optional<std::string> decode_image(std::string_view text);

// The best and worst open result over the prints from entry to exit.
json excursions(std::span<const int64_t> ts, std::span<const double> px, int64_t entry_ts, int64_t exit_ts,
                const std::string& side, int64_t qty, double entry_px, double point_value, double tick_size,
                const json& fills = nullptr);
// The result figures of a closing record.
json figures(const json& round, const json& exc, std::optional<double> peak_seen, std::optional<double> trough_seen);

// bad_id: neither a valid id nor the name of a record file in the folder.
enum class Deleted { missing, in_use, done, bad_id };

// A record file of the folder that the index could not read.
struct Damage {
  std::string file;
  uintmax_t size = 0;
  std::string error;
};

class Journal {
 public:
  using Clock = std::function<int64_t()>;
  // The store may be null (the mode is then off and not kept).
  Journal(std::filesystem::path dir, store::Store* store, Clock clock = {});

  const std::filesystem::path& dir() const { return dir_; }

  json mode();
  json set_mode(std::optional<bool> on, std::optional<std::string> notes);
  json state();
  // The record; none when there is none. DamagedError for a damaged record file.
  std::optional<json> get(const std::string& id);
  std::optional<json> find_open(const std::set<std::string>& names, const std::string& symbol);
  // Summary rows, newest first. Records whose file name is no valid id (older
  // ids) carry `file`; damaged record files follow at the end as
  // {"id", "damaged": true} when no account, symbol or status filter is given.
  std::vector<json> list(int64_t limit = 200, int64_t days = 30, const std::string& account = "",
                         const std::string& symbol = "", const std::string& status = "");
  static json stats(const std::vector<json>& rows);
  // The record and whether it is new. Throws JournalError without account or
  // symbol or for an entry time outside the stamp range; WriteError when a file
  // cannot be written (nothing of the new record stays then).
  std::pair<json, bool> open_entry(const json& req, const std::optional<std::string>& image, const json& market,
                                   const std::string& kind);
  // The record and whether this call closed it. JournalError for a time field
  // outside the stamp range, DamagedError, WriteError.
  std::pair<json, bool> close_entry(const json& record, const json& req, const std::optional<std::string>& image,
                                    const std::optional<json>& round, const json& exc, const json& market);
  // The noted record; none when it does not exist. DamagedError, WriteError.
  std::optional<json> note(const std::string& id, const json& fields);
  // By a valid id, or by the name of a record file of the folder whose name is no
  // valid id ("<name>.json" or "<name>"); damaged records go too.
  Deleted remove(const std::string& id);
  std::map<std::string, Damage> damaged();
  std::optional<std::filesystem::path> image_path(const std::string& id, const std::string& kind);
  static json summary(const json& record);

 private:
  int64_t now() const;
  std::string new_id(int64_t entry_ts) const;
  void load_index();
  // The record of a valid id; none when missing or foreign. A damaged file is
  // noted (and warned about once) and throws DamagedError when `strict`.
  std::optional<json> read_record(const std::string& id, bool strict = true);
  void note_damage(const std::string& id, Damage damage);
  void write_record(json& record);
  // write_record; when it fails, the pictures just written for it are removed.
  void written_or_undone(json& record, std::initializer_list<std::filesystem::path> pictures);
  bool write_image(const std::string& id, const std::string& kind, const std::optional<std::string>& bytes);

  std::filesystem::path dir_;
  store::Store* store_;
  Clock clock_;
  std::recursive_mutex mu_;
  std::map<std::string, json> index_;
  // Records under a file name that is no valid id (ids of older versions).
  std::map<std::string, json> strays_;
  std::map<std::string, Damage> damaged_;
  std::set<std::string> warned_;  // damaged files already logged by this process
  // Files that did not index (damaged or foreign) with their size and time: read
  // again only once they changed.
  std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> unread_;
};

}  // namespace qzv::journal
