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

// "J", 8 digits, "-", 6 digits, "-", 4 to 12 lower-case hex digits.
bool valid_id(std::string_view id);
// The PNG bytes of a data URL or of bare Base64, or none.
std::optional<std::string> decode_image(std::string_view text);

// The best and worst open result over the prints from entry to exit.
json excursions(std::span<const int64_t> ts, std::span<const double> px, int64_t entry_ts, int64_t exit_ts,
                const std::string& side, int64_t qty, double entry_px, double point_value, double tick_size,
                const json& fills = nullptr);
// The result figures of a closing record.
json figures(const json& round, const json& exc, std::optional<double> peak_seen, std::optional<double> trough_seen);

enum class Deleted { missing, in_use, done };

class Journal {
 public:
  using Clock = std::function<int64_t()>;
  // The store may be null (the mode is then off and not kept).
  Journal(std::filesystem::path dir, store::Store* store, Clock clock = {});

  const std::filesystem::path& dir() const { return dir_; }

  json mode();
  json set_mode(std::optional<bool> on, std::optional<std::string> notes);
  json state();
  std::optional<json> get(const std::string& id);
  std::optional<json> find_open(const std::set<std::string>& names, const std::string& symbol);
  std::vector<json> list(int64_t limit = 200, int64_t days = 30, const std::string& account = "",
                         const std::string& symbol = "", const std::string& status = "");
  static json stats(const std::vector<json>& rows);
  // The record and whether it is new. Throws JournalError without account or symbol.
  std::pair<json, bool> open_entry(const json& req, const std::optional<std::string>& image, const json& market,
                                   const std::string& kind);
  // The record and whether this call closed it.
  std::pair<json, bool> close_entry(const json& record, const json& req, const std::optional<std::string>& image,
                                    const std::optional<json>& round, const json& exc, const json& market);
  std::optional<json> note(const std::string& id, const json& fields);
  Deleted remove(const std::string& id);
  std::optional<std::filesystem::path> image_path(const std::string& id, const std::string& kind);
  static json summary(const json& record);

 private:
  int64_t now() const;
  std::string new_id(int64_t entry_ts) const;
  void load_index();
  std::optional<json> read_record(const std::string& id);
  void write_record(json& record);
  bool write_image(const std::string& id, const std::string& kind, const std::optional<std::string>& bytes);

  std::filesystem::path dir_;
  store::Store* store_;
  Clock clock_;
  std::recursive_mutex mu_;
  std::map<std::string, json> index_;
};

}  // namespace qzv::journal
