// The composition root's tape recorder: one recorder for the process, with its
// folder `recorder` in the data folder and the record_* settings; the market
// state reaches it through active_recorder(), and the lifespan stops it.
#include "app/app.hpp"

#include <boost/asio/post.hpp>
#include "recorder/recorder.hpp"

namespace qzv::app {

struct RecorderParts {
  std::shared_ptr<recorder::Recorder> tape;
};

namespace {

recorder::RecorderSettings recorder_settings(const config::Settings& s) {
  recorder::RecorderSettings r;
  r.ticks = s.flag("record_ticks");
  r.depth = s.flag("record_depth");
  r.days = s.integer("record_days", r.days);
  r.depth_days = s.integer("record_depth_days", r.depth_days);
  r.min_free_gb = s.integer("record_min_free_gb", r.min_free_gb);
  return r;
}

}  // namespace

void App::create_recorder() {
  recorder::RecorderEnv env;
  // A changed switch takes effect within the recorder's poll interval; the event
  // path itself reads only the recorder's atomic switch.
  env.settings = [this] { return recorder_settings(settings); };
  recorder = std::make_shared<RecorderParts>();
  recorder->tape =
      std::make_shared<recorder::Recorder>(paths.data_dir / "recorder", recorder_settings(settings), std::move(env));
}

market::TickRecorder* App::active_recorder() const {
  RecorderParts* parts = recorder.get();
  if (!parts || !parts->tape) return nullptr;
  return parts->tape->active() ? parts->tape.get() : nullptr;
}

void App::wire_recorder(LifespanHooks& h) {
  // After the feeds have stopped: the writer gets its two seconds, then what is
  // still queued or buffered is written on the shutdown's thread. The retention
  // sweep runs on the writer thread (at its first start, then once a day).
  h.stop_tape = [parts = recorder] {
    if (parts && parts->tape) parts->tape->stop();
  };
  // With recording off no writer starts, yet chunks of earlier runs still age
  // out: one sweep at start, on a worker.
  if (recorder && recorder->tape && !recorder->tape->active()) {
    auto tape = recorder->tape;
    boost::asio::post(pool, [tape] { tape->sweep(); });
  }
}

json App::recorder_stats() const {
  if (!recorder || !recorder->tape) return nullptr;
  return recorder->tape->stats().to_json();
}

}  // namespace qzv::app
