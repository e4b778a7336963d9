/*
 * Runs a host loop on the simulated desktop inside the test's own thread. The constructor wires
 * the desktop, clock, injector and writer into one environment, and start creates the loop and
 * registers it as a pump step beside the steps of the injector and the writer. From then on
 * settling or advancing the desktop drives all three in turn, and tests look at the result through
 * the loop state, the observer or the diagnostic file. The destructor stops the loop and removes
 * the steps before it releases the host.
 */
#include "host_fixture.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace calmhand::host::testing {

HostScenario::HostScenario(sim::SimOptions options)
    : sim(std::move(options)),
      clock(sim),
      injector(sim, clock),
      writer(real_files(), [this] { return sim.now_us() / 1000; }) {
  // The environment holds plain pointers to members of this fixture, so the host must be gone
  // before they are.
  env.api = &sim;
  env.control = &control;
  env.data_dir = dir.path() / "CalmHand";
  env.injector = &injector;
  env.clock = &clock;
  env.writer = &writer;
  writer_token_ = sim.add_settle_step([this] { return writer.run_pending(); });
  // Lets the desktop note each pumping call made while the loop state is borrowed; the destructor
  // expects that list to be empty.
  sim.set_loop_state_probe([] { return loop_state_borrowed(); });
}

HostScenario::~HostScenario() {
  if (host) {
    if (host->running()) {
      control.request(control.stop_requested, 1);
      // The stop needs pumping to take effect. Eight steps of 250 ms allow it at most two virtual
      // seconds, so a stuck loop cannot hang the test.
      for (int i = 0; i < 8 && host->running(); ++i) sim.advance_ms(250);
    }
    host->teardown();
  }
  // The steps capture this fixture and the bare loop pointer, so they have to go before the host
  // is released. A negative token means the step is not registered.
  if (pump_token_ >= 0) sim.remove_settle_step(pump_token_);
  if (injector_token_ >= 0) sim.remove_settle_step(injector_token_);
  if (writer_token_ >= 0) sim.remove_settle_step(writer_token_);
  // Nothing that can pump may ever run while the loop state is borrowed.
  EXPECT_TRUE(sim.pumping_calls_while_held().empty());
  host.reset();
  // A start-up that ended in the fatal path leaves its record behind (the
  // process would be gone); the next scenario on this thread starts clean.
  if (loop_state_cell().has_state()) (void)loop_state_cell().take();
}

RecordingObserver& HostScenario::register_observer() {
  auto owned = std::make_unique<RecordingObserver>();
  // Ownership passes to control on the next line; the fixture keeps only this plain pointer.
  observer = owned.get();
  control.offer_observer(std::move(owned));
  return *observer;
}

void HostScenario::start() {
  host = HostLoop::start(env);
  HostLoop* loop = host.get();
  pump_token_ = sim.add_pump_step(sim.thread_id_of_caller(), [this, loop] {
    if (loop->running()) {
      // Like run_host: the loop's end is followed by the teardown at once.
      if (!loop->pump_one()) loop->teardown();
    } else {
      // Nobody retrieves messages any more; what is left goes nowhere.
      Message m;
      sim.peek_message(m, true);
    }
  });
  injector_token_ = sim.add_settle_step([this] { return injector.take_and_send(); });
  sim.settle();
}

void HostScenario::stop() {
  control.request(control.stop_requested, 1);
  for (int i = 0; i < 8 && host->running(); ++i) sim.advance_ms(250);
  // The pump step may already have torn the loop down when it ended, and the destructor does so
  // again, so teardown has to tolerate repeated calls.
  host->teardown();
}

std::vector<std::string> HostScenario::diag_events() const {
  // What the host handed over so far is what a reader finds.
  (void)const_cast<HostWriter&>(writer).run_pending();
  std::vector<std::string> out;
  std::ifstream in(env.data_dir / "diag.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions: a broken line gives a discarded value, which is not an object
    // and is skipped.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("event")) out.push_back(j["event"].get<std::string>());
  }
  return out;
}

std::vector<std::string> HostScenario::diag_events_from(std::size_t first) const {
  std::vector<std::string> all = diag_events();
  // With five events and first at 3 the last two are returned; a start at or past the end gives an
  // empty list.
  if (first >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
}

bool HostScenario::logged(const std::string& event) const { return count_logged(event) > 0; }

std::size_t HostScenario::count_logged(const std::string& event) const {
  std::size_t n = 0;
  for (const std::string& e : diag_events()) n += e == event ? 1 : 0;
  return n;
}

LoopStateCell::Borrow HostScenario::loop_state() {
  // The state stays borrowed for as long as the caller keeps the result, so let go of it before
  // settling or advancing the desktop.
  auto b = loop_state_cell().try_borrow();
  if (!b) throw std::runtime_error("loop state not available");
  return std::move(*b);
}

HostMode HostScenario::mode() { return loop_state()->mode; }

void HostScenario::move(std::int32_t dx, std::int32_t dy, std::uint64_t after_ms) {
  sim.move_mouse(dx, dy);
  sim.settle();
  if (after_ms > 0) sim.advance_ms(after_ms);
}

bool HostScenario::arm_with_moves(int budget) {
  for (int i = 0; i < budget; ++i) {
    // Small, uneven steps: six moves add up to 3 across and 2 down, so the cursor hardly drifts
    // while the host collects movement.
    move((i % 2) == 0 ? 3 : -2, (i % 3) == 0 ? 1 : 0);
    if (mode() == HostMode::armed) return true;
  }
  return false;
}

void HostScenario::pause_writer() {
  if (writer_token_ >= 0) sim.remove_settle_step(writer_token_);
  // Marks the step as absent, which makes a second pause harmless and lets resume_writer add it
  // again just once.
  writer_token_ = -1;
}

void HostScenario::resume_writer() {
  if (writer_token_ < 0) writer_token_ = sim.add_settle_step([this] { return writer.run_pending(); });
}

const HostSnapshot* HostScenario::last_status() const {
  if (observer == nullptr || observer->statuses.empty()) return nullptr;
  // Points into the observer's own list, so use it before further pumping can add a status.
  return &observer->statuses.back().figures;
}

}  // namespace calmhand::host::testing
