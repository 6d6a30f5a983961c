// The shipped US macro calendar: the table, its markers and the New York clock.
#include "analytics/macro_calendar.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/pyfmt.hpp"

namespace qzv::macro_calendar {

namespace {

constexpr int64_t SECOND_MS = 1000;
constexpr int64_t HOUR_MS = 3'600'000;
constexpr int64_t DAY_MS = 86'400'000;

// One release as shipped. Date and time are New York wall clock in the strict forms "YYYY-MM-DD"
// and "HH:MM" that et_to_utc_ms parses. All fields point at string literals, so pointers to rows
// and their texts stay valid for the life of the program.
struct RawRow {
  const char* date;
  const char* time;
  // Looked up in KEYS for tier and address, and part of the marker id together with the date. The
  // same key twice on one date would give two markers the same id.
  const char* key;
  const char* title;
  const char* ref;
  const char* source;
  // Plain text handed through to the marker. Nothing here derives it from the clock, so it changes
  // only when the table is edited.
  const char* status;
  // Empty when there is nothing to say, never null: the fields are copied into strings, and a null
  // pointer could not be.
  const char* note;
};

// Ascending by date and time; the status follows LIST_AS_OF.
constexpr RawRow EVENTS[] = {
    {"2026-01-05", "10:00", "ism_mfg", "ISM Manufacturing PMI", "Dec 2025", "ismworld.org", "released", ""},
    {"2026-01-07", "10:00", "ism_services", "ISM Services PMI", "Dec 2025", "ismworld.org", "released", ""},
    {"2026-01-07", "10:00", "jolts", "JOLTS", "Nov 2025", "bls.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-01-09", "08:30", "nfp", "Employment Situation (NFP)", "Dec 2025", "bls.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-01-13", "08:30", "cpi", "CPI", "Dec 2025", "bls.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-01-14", "08:30", "ppi", "PPI", "Nov 2025", "bls.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-01-14", "08:30", "retail_sales", "Advance Retail Sales", "Nov 2025", "census.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-01-22", "08:30", "gdp", "GDP Q3 2025 updated estimate", "Q3 2025 updated estimate", "bea.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-01-22", "10:00", "pce", "Personal Income and Outlays (PCE)", "Oct+Nov 2025", "bea.gov", "released", "Delayed by the federal government funding lapse; published on the same day as GDP"},
    {"2026-01-28", "14:00", "fomc", "FOMC rate decision (statement)", "Jan 27-28", "federalreserve.gov", "released", ""},
    {"2026-01-28", "14:30", "fomc_press", "FOMC Chair press conference", "Jan 27-28", "federalreserve.gov", "released", ""},
    {"2026-01-30", "08:30", "ppi", "PPI", "Dec 2025", "bls.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-02-02", "10:00", "ism_mfg", "ISM Manufacturing PMI", "Jan 2026", "ismworld.org", "released", ""},
    {"2026-02-04", "10:00", "ism_services", "ISM Services PMI", "Jan 2026", "ismworld.org", "released", ""},
    {"2026-02-05", "10:00", "jolts", "JOLTS", "Dec 2025", "bls.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-02-10", "08:30", "retail_sales", "Advance Retail Sales", "Dec 2025", "census.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-02-11", "08:30", "nfp", "Employment Situation (NFP)", "Jan 2026", "bls.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-02-13", "08:30", "cpi", "CPI", "Jan 2026", "bls.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-02-18", "14:00", "fomc_minutes", "FOMC minutes", "Jan 27-28", "federalreserve.gov", "released", ""},
    {"2026-02-20", "08:30", "gdp", "GDP Q4 2025 advance estimate", "Q4 2025 advance", "bea.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-02-20", "08:30", "pce", "Personal Income and Outlays (PCE)", "Dec 2025", "bea.gov", "released", "Published on the same day as GDP"},
    {"2026-02-27", "08:30", "ppi", "PPI", "Jan 2026", "bls.gov", "released", ""},
    {"2026-03-02", "10:00", "ism_mfg", "ISM Manufacturing PMI", "Feb 2026", "ismworld.org", "released", ""},
    {"2026-03-04", "10:00", "ism_services", "ISM Services PMI", "Feb 2026", "ismworld.org", "released", ""},
    {"2026-03-06", "08:30", "nfp", "Employment Situation (NFP)", "Feb 2026", "bls.gov", "released", ""},
    {"2026-03-06", "08:30", "retail_sales", "Advance Retail Sales", "Jan 2026", "census.gov", "released", "Moved after the federal government funding lapse"},
    {"2026-03-11", "08:30", "cpi", "CPI", "Feb 2026", "bls.gov", "released", ""},
    {"2026-03-13", "08:30", "gdp", "GDP Q4 2025 second estimate", "Q4 2025 second", "bea.gov", "released", ""},
    {"2026-03-13", "08:30", "pce", "Personal Income and Outlays (PCE)", "Jan 2026", "bea.gov", "released", "Published on the same day as GDP"},
    {"2026-03-13", "10:00", "jolts", "JOLTS", "Jan 2026", "bls.gov", "released", ""},
    {"2026-03-18", "08:30", "ppi", "PPI", "Feb 2026", "bls.gov", "released", ""},
    {"2026-03-18", "14:00", "fomc", "FOMC rate decision (statement)", "Mar 17-18 (SEP)", "federalreserve.gov", "released", ""},
    {"2026-03-18", "14:30", "fomc_press", "FOMC Chair press conference", "Mar 17-18 (SEP)", "federalreserve.gov", "released", ""},
    {"2026-03-31", "10:00", "jolts", "JOLTS", "Feb 2026", "bls.gov", "released", ""},
    {"2026-04-01", "08:30", "retail_sales", "Advance Retail Sales", "Feb 2026", "census.gov", "released", ""},
    {"2026-04-01", "10:00", "ism_mfg", "ISM Manufacturing PMI", "Mar 2026", "ismworld.org", "released", ""},
    {"2026-04-03", "08:30", "nfp", "Employment Situation (NFP)", "Mar 2026", "bls.gov", "released", ""},
    {"2026-04-06", "10:00", "ism_services", "ISM Services PMI", "Mar 2026", "ismworld.org", "released", ""},
    {"2026-04-08", "14:00", "fomc_minutes", "FOMC minutes", "Mar 17-18", "federalreserve.gov", "released", ""},
    {"2026-04-09", "08:30", "gdp", "GDP Q4 2025 third estimate", "Q4 2025 third", "bea.gov", "released", ""},
    {"2026-04-09", "08:30", "pce", "Personal Income and Outlays (PCE)", "Feb 2026", "bea.gov", "released", "Published on the same day as GDP"},
    {"2026-04-10", "08:30", "cpi", "CPI", "Mar 2026", "bls.gov", "released", ""},
    {"2026-04-14", "08:30", "ppi", "PPI", "Mar 2026", "bls.gov", "released", ""},
    {"2026-04-21", "08:30", "retail_sales", "Advance Retail Sales", "Mar 2026", "census.gov", "released", ""},
    {"2026-04-29", "14:00", "fomc", "FOMC rate decision (statement)", "Apr 28-29", "federalreserve.gov", "released", ""},
    {"2026-04-29", "14:30", "fomc_press", "FOMC Chair press conference", "Apr 28-29", "federalreserve.gov", "released", ""},
    {"2026-04-30", "08:30", "gdp", "GDP Q1 2026 advance estimate", "Q1 2026 advance", "bea.gov", "released", ""},
    {"2026-04-30", "08:30", "pce", "Personal Income and Outlays (PCE)", "Mar 2026", "bea.gov", "released", "Published on the same day as GDP"},
    {"2026-05-01", "10:00", "ism_mfg", "ISM Manufacturing PMI", "Apr 2026", "ismworld.org", "released", ""},
    {"2026-05-05", "10:00", "ism_services", "ISM Services PMI", "Apr 2026", "ismworld.org", "released", ""},
    {"2026-05-05", "10:00", "jolts", "JOLTS", "Mar 2026", "bls.gov", "released", ""},
    {"2026-05-08", "08:30", "nfp", "Employment Situation (NFP)", "Apr 2026", "bls.gov", "released", ""},
    {"2026-05-12", "08:30", "cpi", "CPI", "Apr 2026", "bls.gov", "released", ""},
    {"2026-05-13", "08:30", "ppi", "PPI", "Apr 2026", "bls.gov", "released", ""},
    {"2026-05-14", "08:30", "retail_sales", "Advance Retail Sales", "Apr 2026", "census.gov", "released", ""},
    {"2026-05-20", "14:00", "fomc_minutes", "FOMC minutes", "Apr 28-29", "federalreserve.gov", "released", ""},
    {"2026-05-28", "08:30", "gdp", "GDP Q1 2026 second estimate", "Q1 2026 second", "bea.gov", "released", ""},
    {"2026-05-28", "08:30", "pce", "Personal Income and Outlays (PCE)", "Apr 2026", "bea.gov", "released", "Published on the same day as GDP"},
    {"2026-06-01", "10:00", "ism_mfg", "ISM Manufacturing PMI", "May 2026", "ismworld.org", "released", ""},
    {"2026-06-02", "10:00", "jolts", "JOLTS", "Apr 2026", "bls.gov", "released", ""},
    {"2026-06-03", "10:00", "ism_services", "ISM Services PMI", "May 2026", "ismworld.org", "released", ""},
    {"2026-06-05", "08:30", "nfp", "Employment Situation (NFP)", "May 2026", "bls.gov", "released", ""},
    {"2026-06-10", "08:30", "cpi", "CPI", "May 2026", "bls.gov", "released", ""},
    {"2026-06-11", "08:30", "ppi", "PPI", "May 2026", "bls.gov", "released", ""},
    {"2026-06-17", "08:30", "retail_sales", "Advance Retail Sales", "May 2026", "census.gov", "released", ""},
    {"2026-06-17", "14:00", "fomc", "FOMC rate decision (statement)", "Jun 16-17 (SEP)", "federalreserve.gov", "released", ""},
    {"2026-06-17", "14:30", "fomc_press", "FOMC Chair press conference", "Jun 16-17 (SEP)", "federalreserve.gov", "released", ""},
    {"2026-06-25", "08:30", "gdp", "GDP Q1 2026 third estimate", "Q1 2026 third", "bea.gov", "released", ""},
    {"2026-06-25", "08:30", "pce", "Personal Income and Outlays (PCE)", "May 2026", "bea.gov", "released", "Published on the same day as GDP"},
    {"2026-06-30", "10:00", "jolts", "JOLTS", "May 2026", "bls.gov", "released", ""},
    {"2026-07-01", "10:00", "ism_mfg", "ISM Manufacturing PMI", "Jun 2026", "ismworld.org", "released", ""},
    {"2026-07-02", "08:30", "nfp", "Employment Situation (NFP)", "Jun 2026", "bls.gov", "released", "Thursday release: Independence Day observed on Friday Jul 3"},
    {"2026-07-06", "10:00", "ism_services", "ISM Services PMI", "Jun 2026", "ismworld.org", "released", "Monday release: Independence Day observed on Friday Jul 3"},
    {"2026-07-08", "14:00", "fomc_minutes", "FOMC minutes", "Jun 16-17", "federalreserve.gov", "released", ""},
    {"2026-07-14", "08:30", "cpi", "CPI", "Jun 2026", "bls.gov", "released", ""},
    {"2026-07-14", "10:00", "fed_testimony", "Fed Chair's semiannual Monetary Policy Report testimony, House Financial Services Committee", "Jul 2026 MPR", "federalreserve.gov / congress.gov", "released", ""},
    {"2026-07-15", "08:30", "ppi", "PPI", "Jun 2026", "bls.gov", "released", ""},
    {"2026-07-15", "10:00", "fed_testimony", "Fed Chair's semiannual Monetary Policy Report testimony, Senate Banking Committee", "Jul 2026 MPR", "federalreserve.gov / congress.gov", "released", ""},
    {"2026-07-16", "08:30", "retail_sales", "Advance Retail Sales", "Jun 2026", "census.gov", "released", ""},
    {"2026-07-29", "14:00", "fomc", "FOMC rate decision (statement)", "Jul 28-29", "federalreserve.gov", "released", ""},
    {"2026-07-29", "14:30", "fomc_press", "FOMC Chair press conference", "Jul 28-29", "federalreserve.gov", "released", ""},
    {"2026-07-30", "08:30", "gdp", "GDP Q2 2026 advance estimate", "Q2 2026 advance", "bea.gov", "released", ""},
    {"2026-07-30", "08:30", "pce", "Personal Income and Outlays (PCE)", "Jun 2026", "bea.gov", "released", "Published on the same day as GDP"},
    {"2026-08-03", "10:00", "ism_mfg", "ISM Manufacturing PMI", "Jul 2026", "ismworld.org", "released", ""},
    {"2026-08-04", "10:00", "jolts", "JOLTS", "Jun 2026", "bls.gov", "released", ""},
    {"2026-08-05", "10:00", "ism_services", "ISM Services PMI", "Jul 2026", "ismworld.org", "released", ""},
    {"2026-08-07", "08:30", "nfp", "Employment Situation (NFP)", "Jul 2026", "bls.gov", "released", ""},
    {"2026-08-12", "08:30", "cpi", "CPI", "Jul 2026", "bls.gov", "released", ""},
    {"2026-08-13", "08:30", "ppi", "PPI", "Jul 2026", "bls.gov", "released", ""},
    {"2026-08-14", "08:30", "retail_sales", "Advance Retail Sales", "Jul 2026", "census.gov", "released", ""},
    {"2026-08-19", "14:00", "fomc_minutes", "FOMC minutes", "Jul 28-29", "federalreserve.gov", "released", ""},
    {"2026-08-26", "08:30", "gdp", "GDP Q2 2026 second estimate", "Q2 2026 second", "bea.gov", "released", ""},
    {"2026-08-26", "08:30", "pce", "Personal Income and Outlays (PCE)", "Jul 2026", "bea.gov", "released", "Published on the same day as GDP"},
    {"2026-08-28", "10:00", "jackson_hole", "Fed Chair's keynote at the Jackson Hole symposium (Aug 27-29)", "Financial Innovation: Implications for Payments and Policy", "kansascityfed.org / federalreserve.gov", "released", ""},
    {"2026-09-01", "10:00", "ism_mfg", "ISM Manufacturing PMI", "Aug 2026", "ismworld.org", "released", ""},
    {"2026-09-01", "10:00", "jolts", "JOLTS", "Jul 2026", "bls.gov", "released", ""},
    {"2026-09-03", "10:00", "ism_services", "ISM Services PMI", "Aug 2026", "ismworld.org", "released", ""},
    {"2026-09-04", "08:30", "nfp", "Employment Situation (NFP)", "Aug 2026", "bls.gov", "released", ""},
    {"2026-09-10", "08:30", "ppi", "PPI", "Aug 2026", "bls.gov", "released", ""},
    {"2026-09-11", "08:30", "cpi", "CPI", "Aug 2026", "bls.gov", "released", ""},
    {"2026-09-16", "08:30", "retail_sales", "Advance Retail Sales", "Aug 2026", "census.gov", "released", ""},
    {"2026-09-16", "14:00", "fomc", "FOMC rate decision (statement)", "Sep 15-16 (SEP)", "federalreserve.gov", "released", ""},
    {"2026-09-16", "14:30", "fomc_press", "FOMC Chair press conference", "Sep 15-16 (SEP)", "federalreserve.gov", "released", ""},
    {"2026-09-29", "10:00", "jolts", "JOLTS", "Aug 2026", "bls.gov", "scheduled", ""},
    {"2026-09-30", "08:30", "gdp", "GDP Q2 2026 third estimate", "Q2 2026 third", "bea.gov", "scheduled", ""},
    {"2026-09-30", "08:30", "pce", "Personal Income and Outlays (PCE)", "Aug 2026", "bea.gov", "scheduled", "Published on the same day as GDP"},
    {"2026-10-01", "10:00", "ism_mfg", "ISM Manufacturing PMI", "Sep 2026", "ismworld.org", "scheduled", ""},
    {"2026-10-02", "08:30", "nfp", "Employment Situation (NFP)", "Sep 2026", "bls.gov", "scheduled", ""},
    {"2026-10-05", "10:00", "ism_services", "ISM Services PMI", "Sep 2026", "ismworld.org", "scheduled", ""},
    {"2026-10-07", "14:00", "fomc_minutes", "FOMC minutes", "Sep 15-16", "federalreserve.gov", "scheduled", ""},
    {"2026-10-14", "08:30", "cpi", "CPI", "Sep 2026", "bls.gov", "scheduled", ""},
    {"2026-10-15", "08:30", "ppi", "PPI", "Sep 2026", "bls.gov", "scheduled", ""},
    {"2026-10-15", "08:30", "retail_sales", "Advance Retail Sales", "Sep 2026", "census.gov", "scheduled", ""},
    {"2026-10-28", "14:00", "fomc", "FOMC rate decision (statement)", "Oct 27-28", "federalreserve.gov", "scheduled", ""},
    {"2026-10-28", "14:30", "fomc_press", "FOMC Chair press conference", "Oct 27-28", "federalreserve.gov", "scheduled", ""},
    {"2026-10-29", "08:30", "gdp", "GDP Q3 2026 advance estimate", "Q3 2026 advance", "bea.gov", "scheduled", ""},
    {"2026-10-29", "08:30", "pce", "Personal Income and Outlays (PCE)", "Sep 2026", "bea.gov", "scheduled", "Published on the same day as GDP"},
    {"2026-11-02", "10:00", "ism_mfg", "ISM Manufacturing PMI", "Oct 2026", "ismworld.org", "scheduled", ""},
    {"2026-11-03", "10:00", "jolts", "JOLTS", "Sep 2026", "bls.gov", "scheduled", ""},
    {"2026-11-04", "10:00", "ism_services", "ISM Services PMI", "Oct 2026", "ismworld.org", "scheduled", ""},
    {"2026-11-06", "08:30", "nfp", "Employment Situation (NFP)", "Oct 2026", "bls.gov", "scheduled", ""},
    {"2026-11-10", "08:30", "cpi", "CPI", "Oct 2026", "bls.gov", "scheduled", ""},
    {"2026-11-13", "08:30", "ppi", "PPI", "Oct 2026", "bls.gov", "scheduled", ""},
    {"2026-11-17", "08:30", "retail_sales", "Advance Retail Sales", "Oct 2026", "census.gov", "scheduled", ""},
    {"2026-11-18", "14:00", "fomc_minutes", "FOMC minutes", "Oct 27-28", "federalreserve.gov", "scheduled", ""},
    {"2026-11-25", "08:30", "gdp", "GDP Q3 2026 second estimate", "Q3 2026 second", "bea.gov", "scheduled", ""},
    {"2026-11-25", "08:30", "pce", "Personal Income and Outlays (PCE)", "Oct 2026", "bea.gov", "scheduled", "Published on the same day as GDP"},
    {"2026-12-01", "10:00", "ism_mfg", "ISM Manufacturing PMI", "Nov 2026", "ismworld.org", "scheduled", ""},
    {"2026-12-01", "10:00", "jolts", "JOLTS", "Oct 2026", "bls.gov", "scheduled", ""},
    {"2026-12-03", "10:00", "ism_services", "ISM Services PMI", "Nov 2026", "ismworld.org", "scheduled", ""},
    {"2026-12-04", "08:30", "nfp", "Employment Situation (NFP)", "Nov 2026", "bls.gov", "scheduled", ""},
    {"2026-12-09", "14:00", "fomc", "FOMC rate decision (statement)", "Dec 8-9 (SEP)", "federalreserve.gov", "scheduled", "December meeting dates still tentative on the Fed's calendar"},
    {"2026-12-09", "14:30", "fomc_press", "FOMC Chair press conference", "Dec 8-9 (SEP)", "federalreserve.gov", "scheduled", "December meeting dates still tentative on the Fed's calendar"},
    {"2026-12-10", "08:30", "cpi", "CPI", "Nov 2026", "bls.gov", "scheduled", ""},
    {"2026-12-15", "08:30", "ppi", "PPI", "Nov 2026", "bls.gov", "scheduled", ""},
    {"2026-12-16", "08:30", "retail_sales", "Advance Retail Sales", "Nov 2026", "census.gov", "scheduled", ""},
    {"2026-12-23", "08:30", "gdp", "GDP Q3 2026 third estimate", "Q3 2026 third", "bea.gov", "scheduled", ""},
    {"2026-12-23", "08:30", "pce", "Personal Income and Outlays (PCE)", "Nov 2026", "bea.gov", "scheduled", "Published on the same day as GDP"},
    {"2026-12-30", "14:00", "fomc_minutes", "FOMC minutes", "Dec 8-9", "federalreserve.gov", "scheduled", ""},
};

// What all releases of one key have in common, kept apart from the dated rows so that it is
// written once.
struct KeyInfo {
  const char* key;
  // 1 reads as "high" and 2 as "medium" in impact_of.
  int tier;
  const char* url;
};

// Each key used in EVENTS has an entry here. A new key without one would still build, but with
// tier 2 and an empty address, so add both together.
constexpr KeyInfo KEYS[] = {
    {"fomc", 1, "https://www.federalreserve.gov/monetarypolicy/fomccalendars.htm"},
    {"fomc_press", 1, "https://www.federalreserve.gov/monetarypolicy/fomccalendars.htm"},
    {"cpi", 1, "https://www.bls.gov/schedule/news_release/cpi.htm"},
    {"nfp", 1, "https://www.bls.gov/schedule/news_release/empsit.htm"},
    {"fed_testimony", 1, "https://www.federalreserve.gov/monetarypolicy/publications/mpr_default.htm"},
    {"jackson_hole", 1, "https://www.kansascityfed.org/research/jackson-hole-economic-symposium/"},
    {"pce", 2, "https://www.bea.gov/news/schedule"},
    {"gdp", 2, "https://www.bea.gov/news/schedule"},
    {"retail_sales", 2, "https://www.census.gov/retail/release_schedule.html"},
    {"ppi", 2, "https://www.bls.gov/schedule/news_release/ppi.htm"},
    {"ism_mfg", 2, "https://www.ismworld.org/supply-management-news-and-reports/reports/rob-report-calendar/"},
    {"ism_services", 2, "https://www.ismworld.org/supply-management-news-and-reports/reports/rob-report-calendar/"},
    {"jolts", 2, "https://www.bls.gov/schedule/news_release/jolts.htm"},
    {"fomc_minutes", 2, "https://www.federalreserve.gov/monetarypolicy/fomccalendars.htm"},
};

// Exact, case-sensitive match by linear scan, which is enough for fourteen entries. The result
// points into the static table and is nullptr for an unknown key; tier_of and url_of turn that
// into their defaults.
const KeyInfo* key_info(std::string_view key) {
  for (const KeyInfo& k : KEYS) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

// --- New York time -----------------------------------------------------------

const date::time_zone* probe_database() {
  // The date library throws when it has no usable database or does not know the zone. Any
  // exception becomes nullptr here, which the rest of the code reads as "use the built-in rule",
  // so a machine without zone data still gets a calendar.
  try {
    const date::time_zone* tz = date::locate_zone(std::string{TZ_NAME});
    if (tz == nullptr) return nullptr;
    // Counts only when it can tell the offset on the table's first day.
    const auto jan1 = date::sys_days{date::year{2026} / date::January / date::day{1}};
    (void)tz->get_info(date::sys_seconds{jan1.time_since_epoch()});
    return tz;
  } catch (...) {
    return nullptr;
  }
}

// Probes once, on the first call, and keeps the answer, also a negative one: a database installed
// later is noticed after a restart. Initialisation of a local static is thread-safe, so concurrent
// first callers are fine.
const date::time_zone* database_zone() {
  static const date::time_zone* tz = probe_database();
  return tz;
}

// Switch for running on the daylight saving rule although a database exists. It guards no other
// data, so relaxed ordering is sufficient.
std::atomic<bool> g_force_fallback{false};

// The one place that chooses the clock. Both conversions ask here on each call and take nullptr as
// the order to use the rule, so they cannot end up on different clocks while the switch stays put.
const date::time_zone* ny_zone() {
  if (g_force_fallback.load(std::memory_order_relaxed)) return nullptr;
  return database_zone();
}

// Days since 1970-01-01, for example 20458 for 2026-01-05. The date is not checked, so the caller
// tests ok() first.
int64_t days_from_civil(int y, unsigned m, unsigned d) {
  return date::sys_days{date::year{y} / date::month{m} / date::day{d}}.time_since_epoch().count();
}

// US daylight saving time since 2007, decided on a wall-clock instant (ms since
// the epoch as if the local time were UTC): second Sunday of March 02:00 to first
// Sunday of November 02:00.
bool rule_dst_at_wall(int64_t wall_ms) {
  // The year is taken from the wall-clock day itself, so the two change dates below belong to the
  // same local year as the instant.
  const date::year_month_day ymd{date::sys_days{date::days{pyfmt::floor_div(wall_ms, DAY_MS)}}};
  const date::year y = ymd.year();
  // In 2026 the second Sunday of March is the 8th and the first Sunday of November is the 1st, so
  // daylight time runs from March 8 02:00 to November 1 02:00 on the wall clock.
  const int64_t start =
      date::sys_days{y / date::March / date::Sunday[2]}.time_since_epoch().count() * DAY_MS + 2 * HOUR_MS;
  const int64_t end =
      date::sys_days{y / date::November / date::Sunday[1]}.time_since_epoch().count() * DAY_MS + 2 * HOUR_MS;
  // The start belongs to daylight time and the end does not. On the November morning the hour from
  // 01:00 to 02:00 occurs twice; the rule counts it as daylight time, the first of the two, which
  // is also what et_to_utc_ms takes from the database.
  return wall_ms >= start && wall_ms < end;
}

// Accepts digits alone: an empty text, a sign or a blank throws invalid_argument, where the usual
// conversions would skip or stop quietly. `what` goes into the message. There is no overflow
// check; the callers pass four characters at most, so the value stays within 9999.
int parse_int(std::string_view s, std::string_view what) {
  int v = 0;
  if (s.empty()) throw std::invalid_argument("bad " + std::string{what});
  for (char c : s) {
    if (c < '0' || c > '9') throw std::invalid_argument("bad " + std::string{what});
    v = v * 10 + (c - '0');
  }
  return v;
}

// Turns one table row into a marker without any merging; the builder adds the press conference
// afterwards. Key and date are set first because the id, the tier and the address are made from
// them. A malformed date or time leaves through the exception of et_to_utc_ms.
MacroMarker marker_of(const RawRow& r) {
  MacroMarker m;
  m.key = r.key;
  m.date = r.date;
  // For the first row this gives "macro:2026-01-05:ism_mfg". The time is not part of it, so moving
  // a release within its day keeps the id.
  m.id = "macro:" + m.date + ":" + m.key;
  m.tier = tier_of(m.key);
  // 10:00 on 2026-01-05 is standard time, five hours behind UTC, so the marker stands at 15:00
  // UTC, 1767625200000.
  m.ts = et_to_utc_ms(r.date, r.time);
  m.time = r.time;
  m.title = r.title;
  m.ref = r.ref;
  m.source = r.source;
  m.url = std::string{url_of(m.key)};
  m.status = r.status;
  m.note = r.note;
  return m;
}

// Every marker, in final order; built once (the table never changes).
const std::vector<MacroMarker>& all_markers_for(bool fallback) {
  // The builder takes no clock argument: marker_of reaches ny_zone through et_to_utc_ms.
  // `fallback` merely selects which list is filled, so the switch has to stay as all_markers read
  // it until the build is done.
  static const auto build = [] {
    // A first pass gathers the days, so the merge below does not depend on whether the statement
    // or the press conference comes first in the table. The map holds pointers into EVENTS, not
    // copies.
    std::map<std::string, const RawRow*> press_by_day;
    std::set<std::string> decision_days;
    for (const RawRow& r : EVENTS) {
      // emplace keeps the first press conference of a day and ignores a further one.
      if (std::string_view{r.key} == "fomc_press") press_by_day.emplace(r.date, &r);
      if (std::string_view{r.key} == "fomc") decision_days.insert(r.date);
    }
    std::vector<MacroMarker> out;
    for (const RawRow& r : EVENTS) {
      const std::string_view key{r.key};
      // The press conference disappears as a marker of its own when the same day has a decision,
      // because that marker takes over its time. On a day without a decision it would stay, so no
      // event gets lost.
      if (key == "fomc_press" && decision_days.count(r.date) != 0) continue;
      MacroMarker m = marker_of(r);
      // On 2026-01-28 the decision at 14:00 absorbs the press conference at 14:30: the marker
      // keeps its own ts, id and note, gets the merged title, and carries 14:30 as press_time with
      // the matching UTC instant in press_ts. A decision without a press conference keeps the
      // title from the table.
      if (key == "fomc") {
        const auto it = press_by_day.find(r.date);
        if (it != press_by_day.end()) {
          m.title = std::string{MERGED_TITLE};
          m.press_time = std::string{it->second->time};
          m.press_ts = et_to_utc_ms(it->second->date, it->second->time);
        }
      }
      out.push_back(std::move(m));
    }
    // Ascending time is what lets upcoming stop early. Releases of the same minute are ordered by
    // key, so gdp comes before pce at 08:30 on 2026-04-30 whatever their order in the table.
    std::stable_sort(out.begin(), out.end(), [](const MacroMarker& a, const MacroMarker& b) {
      if (a.ts != b.ts) return a.ts < b.ts;
      return a.key < b.key;
    });
    return out;
  };
  // The two clocks agree on every row, but each is built under its own clock so
  // that the test switch really exercises the rule.
  if (fallback) {
    // Each clock has its own static list, filled when it is first asked for. Both live until the
    // program ends, so the returned reference stays valid even after the switch is turned. If a
    // build throws, the static counts as not initialised and the next call tries again.
    static const std::vector<MacroMarker> rule = build();
    return rule;
  }
  static const std::vector<MacroMarker> db = build();
  return db;
}

// Asks for the clock on each call, so turning the switch selects the other list at once, also when
// one has already been built.
const std::vector<MacroMarker>& all_markers() { return all_markers_for(ny_zone() == nullptr); }

}  // namespace

// An unknown key counts as tier 2, "medium", and is not an error.
int tier_of(std::string_view key) {
  const KeyInfo* k = key_info(key);
  return k == nullptr ? 2 : k->tier;
}

// The view refers to a string literal of the static table, so it may be kept. An unknown key gives
// an empty view.
std::string_view url_of(std::string_view key) {
  const KeyInfo* k = key_info(key);
  return k == nullptr ? std::string_view{} : std::string_view{k->url};
}

// Converts a New York wall-clock minute to UTC milliseconds, by the database or else by the rule.
// The input is checked strictly and anything off throws invalid_argument, so a typing error in the
// table shows up when the markers are built and not as a misplaced marker.
int64_t et_to_utc_ms(std::string_view day, std::string_view time) {
  // The length is tested before the separators, so the index accesses here and the substr calls
  // below stay inside the text.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') throw std::invalid_argument("bad date");
  if (time.size() != 5 || time[2] != ':') throw std::invalid_argument("bad time");
  const int y = parse_int(day.substr(0, 4), "date");
  const int mo = parse_int(day.substr(5, 2), "date");
  const int d = parse_int(day.substr(8, 2), "date");
  const int hh = parse_int(time.substr(0, 2), "time");
  const int mm = parse_int(time.substr(3, 2), "time");
  // Building the date does not validate it. Month 13 or February 30 first shows in ok() below,
  // which must come before the day count is used.
  const date::year_month_day ymd{date::year{y} / date::month{static_cast<unsigned>(mo)} /
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) throw std::invalid_argument("bad date");
  // No lower bounds are needed because parse_int lets no sign through. 24:00 is refused, so
  // midnight has to be written as 00:00 of the following day.
  if (hh > 23 || mm > 59) throw std::invalid_argument("bad time");
  // The local time counted as if it were UTC. It is not yet a real instant; one of the two returns
  // below takes the offset off.
  const int64_t wall = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * DAY_MS +
                       hh * HOUR_MS + mm * 60'000;
  const date::time_zone* tz = ny_zone();
  // The offset is negative, so subtracting it moves the time later: 08:30 on 2026-07-14 is
  // daylight time, 08:30 + 4 h = 12:30 UTC, while 08:30 in January becomes 13:30.
  if (tz == nullptr) return wall - (rule_dst_at_wall(wall) ? -4 : -5) * HOUR_MS;
  // The lookup works in whole seconds. The wall time consists of whole minutes, so nothing is cut
  // off.
  const date::local_seconds ls{std::chrono::seconds{pyfmt::floor_div(wall, SECOND_MS)}};
  // A local time can map to two offsets when the clock is set back. `first` then holds the earlier
  // one, daylight time; for ordinary times it is the one that applies.
  const date::local_info info = tz->get_info(ls);
  return wall - info.first.offset.count() * SECOND_MS;
}

// The New York calendar day of a UTC instant, as "YYYY-MM-DD". The day can differ from the UTC
// one: 2026-07-15 03:30 UTC is still 23:30 on the 14th in New York, so the result is "2026-07-14".
std::string et_date(int64_t utc_ms) {
  int64_t local = 0;
  const date::time_zone* tz = ny_zone();
  if (tz == nullptr) {
    // The rule decides on UTC minus five hours, then that offset is applied.
    const int64_t probe = utc_ms - 5 * HOUR_MS;
    // The rule needs a wall time, which is not known before the offset is; standard time serves as
    // the first estimate. For 03:30 UTC on 2026-07-15 the estimate is 22:30 on the 14th, the rule
    // answers daylight time, and the local time becomes 23:30.
    local = utc_ms + (rule_dst_at_wall(probe) ? -4 : -5) * HOUR_MS;
  } else {
    // Seconds are used for the lookup alone; the offset is added to the full millisecond value.
    // Unlike a local time, a UTC instant has exactly one offset, so there is no choice to make
    // here.
    const date::sys_seconds s{std::chrono::seconds{pyfmt::floor_div(utc_ms, SECOND_MS)}};
    local = utc_ms + tz->get_info(s).offset.count() * SECOND_MS;
  }
  const date::year_month_day ymd{date::sys_days{date::days{pyfmt::floor_div(local, DAY_MS)}}};
  // Ten characters and the terminator fit with room to spare, and snprintf is bounded by the
  // buffer size in any case.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// The table as shipped, in table order and without the merge: a decision and its press conference
// remain two rows here, whereas markers() shows one. The strings are copied, so the caller may
// change the result.
std::vector<Row> rows() {
  std::vector<Row> out;
  out.reserve(std::size(EVENTS));
  for (const RawRow& r : EVENTS) {
    // The braces fill the row by position, so the order of these eight values must follow the
    // fields of Row.
    out.push_back({r.date, r.time, r.key, r.title, r.ref, r.source, r.status, r.note});
  }
  return out;
}

// Both bounds are inclusive, and a missing bound leaves that side open, so two empty bounds return
// the whole calendar. A start after the end gives an empty list. The time of the marker itself
// decides: a merged press conference inside the range does not bring in a decision before it.
std::vector<MacroMarker> markers(std::optional<int64_t> from_ms, std::optional<int64_t> to_ms) {
  std::vector<MacroMarker> out;
  for (const MacroMarker& m : all_markers()) {
    if (from_ms && m.ts < *from_ms) continue;
    if (to_ms && m.ts > *to_ms) continue;
    out.push_back(m);
  }
  return out;
}

// The next `count` markers from now_ms on, where one exactly at now_ms still counts. They come out
// soonest first because the list is sorted by time. Near the end of the table there may be fewer,
// and after it none.
std::vector<MacroMarker> upcoming(int64_t now_ms, int count) {
  std::vector<MacroMarker> out;
  // The loop compares the size after adding a marker, so without this return a count of 0 or less
  // would still deliver one.
  if (count <= 0) return out;
  for (const MacroMarker& m : all_markers()) {
    if (m.ts < now_ms) continue;
    out.push_back(m);
    if (static_cast<int>(out.size()) >= count) break;
  }
  return out;
}

// Anything other than 1 and 2 reads as "low". tier_of yields 1 or 2 for the keys of the table, so
// its results end in the first two branches.
std::string impact_of(int tier) {
  if (tier == 1) return "high";
  if (tier == 2) return "medium";
  return "low";
}

// Overload for text in place of a numeric tier; the argument is not looked at.
std::string impact_of(std::string_view) { return "low"; }

// Works for the whole process and stays on until it is turned off again, so a test that sets it
// should reset it. Lists already built are kept and not recalculated.
void force_fallback_zone(bool on) { g_force_fallback.store(on, std::memory_order_relaxed); }

// Asks the cached probe directly and not ny_zone, so the answer stays true while the rule is being
// forced.
bool database_zone_available() { return database_zone() != nullptr; }

}  // namespace qzv::macro_calendar
