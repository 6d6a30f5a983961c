// The AI Creator's work per attempt, in a worker: the system prompt over the full
// live catalog, and the judgement of a 100-node answer (reading the answer text,
// normalisation with the automatic layout, validation, the dry run and the alert
// reachability). Targets on one core: the system prompt under 5 ms, the
// judgement under 20 ms.
//
// And the CLI run's own work: the stream check over a recorded stream of 2000
// event lines (one of them a 200 KB result), under 2 us per line on average, and
// the input line with four pictures of 1.5 MB, under 30 ms.
#include <benchmark/benchmark.h>

#include <set>

#include "bench_strategies.hpp"
#include "builder/creator/builder_claude.hpp"
#include "core/config.hpp"

namespace {

using qzv::json;
namespace bc = qzv::builder_claude;

// 99 nodes of the shared logic graph, every one at (0, 0) so the layout moves
// them all, plus an alert on the first gate: 100 nodes.
std::string answer_of_100_nodes() {
  json s = qzv::bench::big_logic_graph();
  s["nodes"].erase(s["nodes"].begin() + 99, s["nodes"].end());
  std::set<std::string> kept;
  for (const auto& n : s["nodes"]) kept.insert(n["id"].get<std::string>());
  json links = json::array();
  for (const auto& l : s["links"])
    if (kept.count(l["from"]["node"].get<std::string>()) && kept.count(l["to"]["node"].get<std::string>()))
      links.push_back(l);
  s["nodes"].push_back(qzv::bench::bench_node("alert", "alert", {{"title", "{root} gate"}}));
  links.push_back(json{{"id", "la"}, {"from", {{"node", "g0"}, {"port", "result"}}}, {"to", {{"node", "alert"}, {"port", "when"}}}});
  s["links"] = std::move(links);
  const json status = {{"status", "strategy"}, {"explanation", "Rings when the gate opens."}, {"strategy", s}};
  return "Here is the strategy.\n```json\n" + status.dump(2) + "\n```\n";
}

void BM_build_system_prompt(benchmark::State& state) {
  qzv::config::Settings settings;
  const bc::PromptScope scope = bc::station_scope(settings, bc::full_rights());
  size_t size = 0;
  for (auto _ : state) {
    std::string text = bc::build_system_prompt(scope);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_build_system_prompt)->Unit(benchmark::kMillisecond);

void BM_judge_100_nodes(benchmark::State& state) {
  const std::string text = answer_of_100_nodes();
  const json rights = bc::full_rights();
  bc::CheckOptions opts;
  opts.now_ms = 1765000000000;
  const json first = bc::_judge(text, "build", nullptr, rights, opts);
  if (first["stats"]["nodes"] != 100) state.SkipWithError("the answer does not hold 100 nodes");
  for (auto _ : state) {
    json v = bc::_judge(text, "build", nullptr, rights, opts);
    benchmark::DoNotOptimize(v);
  }
  state.counters["errors"] = first["errors"].get<double>();
}
BENCHMARK(BM_judge_100_nodes)->Unit(benchmark::kMillisecond);

// What a long build prints with --verbose: the init, hook notes, assistant turns
// with text blocks, rate-limit notes, and one result of 200 KB at the end.
std::vector<std::string> recorded_stream() {
  std::vector<std::string> lines;
  lines.push_back(qzv::json_out::compact(json{{"type", "system"},
                                              {"subtype", "init"},
                                              {"cwd", "/tmp/qzv-ai-0123456789abcdef"},
                                              {"session_id", "8d1e3c2a-0000-4000-8000-000000000000"},
                                              {"tools", json::array()},
                                              {"mcp_servers", json::array()},
                                              {"model", "claude-sonnet-5-5"},
                                              {"permissionMode", "default"},
                                              {"apiKeySource", "none"}}));
  const std::string words = "The strategy compares the price with the session VWAP and rings on a cross. ";
  for (int i = 1; i < 1999; ++i) {
    json line;
    if (i % 50 == 0) {
      line = {{"type", "system"}, {"subtype", "hook_response"}, {"hook_name", "SessionStart"}, {"exit_code", 0}};
    } else {
      std::string text;
      for (int k = 0; k < 1 + i % 4; ++k) text += words;
      line = {{"type", "assistant"},
              {"message",
               {{"id", "msg_" + std::to_string(i)},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "claude-sonnet-5-5"},
                {"content", json::array({{{"type", "text"}, {"text", text}}})},
                {"stop_reason", nullptr},
                {"usage", {{"input_tokens", 12}, {"output_tokens", 80 + i % 7}}}}},
              {"parent_tool_use_id", nullptr},
              {"session_id", "8d1e3c2a-0000-4000-8000-000000000000"}};
    }
    lines.push_back(qzv::json_out::compact(line));
  }
  std::string answer;
  while (answer.size() < 200000) answer += words + "\n";
  lines.push_back(qzv::json_out::compact(json{{"type", "result"},
                                              {"subtype", "success"},
                                              {"is_error", false},
                                              {"duration_ms", 48211},
                                              {"num_turns", 1},
                                              {"result", answer},
                                              {"session_id", "8d1e3c2a-0000-4000-8000-000000000000"},
                                              {"total_cost_usd", 0.21}}));
  return lines;
}

void BM_stream_check_2000_lines(benchmark::State& state) {
  const std::vector<std::string> lines = recorded_stream();
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    bc::_StreamCheck check;
    for (const auto& l : lines)
      if (!check.feed(l)) state.SkipWithError("the recorded stream was refused");
    if (!check.result) state.SkipWithError("no result");
    benchmark::DoNotOptimize(check);
  }
  state.counters["lines"] = static_cast<double>(lines.size());
  state.counters["per_line_us"] = benchmark::Counter(static_cast<double>(lines.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_stream_check_2000_lines)->Unit(benchmark::kMillisecond);

void BM_stream_line_4_pictures(benchmark::State& state) {
  std::vector<bc::Image> pictures;
  for (int i = 0; i < 4; ++i) {
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
    png.resize(1500000, static_cast<char>('a' + i));
    pictures.push_back(bc::Image{std::move(png), "image/png"});
  }
  const std::string prompt(80000, 'p');
  size_t size = 0;
  for (auto _ : state) {
    bc::StreamLine line = bc::stream_line(prompt, pictures);
    size = line.line.size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_stream_line_4_pictures)->Unit(benchmark::kMillisecond);

}  // namespace
