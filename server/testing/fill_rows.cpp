#include "testing/fill_rows.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace qzv::testing {

void write_fill_rows(const std::filesystem::path& db, const std::vector<store::Fill>& rows) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.string().c_str(), &h) != SQLITE_OK) {
    sqlite3_close(h);
    throw std::runtime_error("cannot open " + db.string());
  }
  sqlite3_busy_timeout(h, 5000);
  auto fail = [&](const char* what) {
    std::string text = std::string(what) + ": " + sqlite3_errmsg(h);
    sqlite3_close(h);
    throw std::runtime_error(text);
  };
  if (sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("begin");
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "INSERT INTO sim_fills (ts, account, symbol, side, qty, price, order_id, order_type, commission, realized, "
      "position, avg_price) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) fail("prepare");
  for (const store::Fill& f : rows) {
    sqlite3_bind_int64(st, 1, f.ts);
    sqlite3_bind_text(st, 2, f.account.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, f.symbol.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, f.side.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, f.qty);
    sqlite3_bind_double(st, 6, f.price);
    sqlite3_bind_text(st, 7, f.order_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, f.order_type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 9, f.commission);
    sqlite3_bind_double(st, 10, f.realized);
    sqlite3_bind_int64(st, 11, f.position);
    sqlite3_bind_double(st, 12, f.avg_price);
    if (sqlite3_step(st) != SQLITE_DONE) {
      sqlite3_finalize(st);
      fail("insert");
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("commit");
  sqlite3_close(h);
}

std::vector<store::Fill> alternating_fills(int n, int64_t from, const std::string& account,
                                           const std::string& symbol) {
  std::vector<store::Fill> rows;
  for (int i = 0; i < n; ++i) {
    store::Fill f;
    f.ts = from + i;
    f.account = account;
    f.symbol = symbol;
    f.side = i % 2 ? "sell" : "buy";
    f.qty = 1;
    f.price = 21000.0;
    f.position = i % 2 ? 0 : 1;
    rows.push_back(f);
  }
  return rows;
}

}  // namespace qzv::testing
