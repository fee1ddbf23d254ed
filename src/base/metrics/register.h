// One way for every subsystem to create and register a metric.
//
// Every metric is named "corvanesync_<component>_<name>" and registered
// once, at start-up. A registration the registry refuses (a name taken
// twice, an invalid name) is a programming error: the Must* functions print
// what was refused to standard error and end the process. The forms taking
// a `Registry&` first register into that registry instead of the default
// one (tests use a fresh registry).
//
//   static auto requests = metrics::MustRegisterCounterVec(
//       "server", "requests", "Number of requests", {"method", "code"});
//   requests->WithLabelValues("GET", "200").Inc();
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/metrics/collector.h"
#include "base/metrics/registry.h"

namespace corvanesync::metrics {

inline constexpr std::string_view kNamespace = "corvanesync";

// The non-empty parts joined by "_"; "" when `name` is empty.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// Registers or ends the process with a message naming the metric.
void MustRegister(Registry& registry, std::shared_ptr<const Collector> collector);

std::shared_ptr<Counter> MustRegisterCounter(Registry& registry, std::string_view component, std::string_view name,
                                             std::string_view help);
std::shared_ptr<Gauge> MustRegisterGauge(Registry& registry, std::string_view component, std::string_view name,
                                         std::string_view help);
// `objectives` absent: DefaultObjectives() (0.5, 0.9 and 0.99 with errors
// 0.05, 0.01 and 0.001). Present but empty: only "_sum" and "_count". Each
// quantile must lie in [0, 1] and each error in [0, 1), or the process ends
// like for a refused name. The age window is ten minutes in five buckets.
std::shared_ptr<Summary> MustRegisterSummary(Registry& registry, std::string_view component, std::string_view name,
                                             std::string_view help,
                                             std::optional<Objectives> objectives = std::nullopt);

namespace detail {
Desc MakeDesc(std::string_view component, std::string_view name, std::string_view help, MetricType type,
              std::span<const std::string_view> label_names);
}  // namespace detail

template <size_t N>
std::shared_ptr<CounterVec<N>> MustRegisterCounterVec(Registry& registry, std::string_view component,
                                                      std::string_view name, std::string_view help,
                                                      const std::string_view (&label_names)[N]) {
  auto vec = std::make_shared<CounterVec<N>>();
  MustRegister(registry, std::make_shared<VecCollector<Counter, N>>(
                             detail::MakeDesc(component, name, help, MetricType::kCounter, label_names), vec));
  return vec;
}

template <size_t N>
std::shared_ptr<GaugeVec<N>> MustRegisterGaugeVec(Registry& registry, std::string_view component, std::string_view name,
                                                  std::string_view help, const std::string_view (&label_names)[N]) {
  auto vec = std::make_shared<GaugeVec<N>>();
  MustRegister(registry, std::make_shared<VecCollector<Gauge, N>>(
                             detail::MakeDesc(component, name, help, MetricType::kGauge, label_names), vec));
  return vec;
}

// The same, in the process-wide registry.
inline std::shared_ptr<Counter> MustRegisterCounter(std::string_view component, std::string_view name,
                                                    std::string_view help) {
  return MustRegisterCounter(DefaultRegistry(), component, name, help);
}
inline std::shared_ptr<Gauge> MustRegisterGauge(std::string_view component, std::string_view name,
                                                std::string_view help) {
  return MustRegisterGauge(DefaultRegistry(), component, name, help);
}
inline std::shared_ptr<Summary> MustRegisterSummary(std::string_view component, std::string_view name,
                                                    std::string_view help,
                                                    std::optional<Objectives> objectives = std::nullopt) {
  return MustRegisterSummary(DefaultRegistry(), component, name, help, std::move(objectives));
}
template <size_t N>
std::shared_ptr<CounterVec<N>> MustRegisterCounterVec(std::string_view component, std::string_view name,
                                                      std::string_view help, const std::string_view (&label_names)[N]) {
  return MustRegisterCounterVec(DefaultRegistry(), component, name, help, label_names);
}
template <size_t N>
std::shared_ptr<GaugeVec<N>> MustRegisterGaugeVec(std::string_view component, std::string_view name,
                                                  std::string_view help, const std::string_view (&label_names)[N]) {
  return MustRegisterGaugeVec(DefaultRegistry(), component, name, help, label_names);
}

}  // namespace corvanesync::metrics
