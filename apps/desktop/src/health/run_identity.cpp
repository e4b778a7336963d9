#include "calmhand/desktop/health/run_identity.hpp"

#include "calmhand/engine-host-core/engine.hpp"

namespace calmhand::desktop {

HealthEventContext make_run_context(const Uuid& client_session_id, std::string os_build,
                                    const host::HostConfig& config, std::uint64_t started_at_ms) {
  const HashedSettings hashed = hashed_settings_of(config);
  return make_health_event_context(client_session_id, std::string(kAppVersion), std::move(os_build),
                                   std::string(engine::preset_name(config.preset)), effective_config_hash(hashed),
                                   started_at_ms);
}

LiveHealthState initial_health_state(const HealthEventContext& context, std::uint64_t started_at_ms) {
  LiveHealthState state;
  state.context = context;
  state.run_started_ms = started_at_ms;
  state.last_accounting_ms = started_at_ms;
  state.counters = HealthCounters{};
  state.timing = TimingBlock{};
  state.previous_preset.reset();
  // The record's own default is "not enabled"; a run starts as enabled, so
  // the time before the first status is accounted as enabled time.
  state.enabled = true;
  state.status_seen = false;
  state.precision_hold = false;
  state.helping = false;
  return state;
}

}  // namespace calmhand::desktop
