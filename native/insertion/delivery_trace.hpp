// The diagnostic trace of the delivery path: while QUORVEL_P0_DIAGNOSTICS is exactly "1" (read at
// every call), every captured element gets a trace record and each stage prints one line
// "[quorvel-p0] delivery=" + a JSON object with sorted keys on standard error. No line ever holds
// the delivered text or clipboard contents. With diagnostics off every function does nothing. The
// registry (at most 128 records) is guarded by one mutex; accessibility is read outside it.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "native/desktop/desktop.hpp"
#include "native/input/native_input.hpp"

namespace quorvel::native {

bool diagnostics_on();
// Prints one trace line (only with diagnostics on).
void diagnostic_line(const nlohmann::json& fields);

// A capture of `element` (or of a window, for a window-only capture).
void diagnostic_capture(NativeInput& input, std::int32_t pid, AxElement* element, bool range_available);
// `fields` with "id", "phase" and "control" of the element's record.
void diagnostic_write(AxElement* element, const char* phase, nlohmann::json fields);
// The reference count of the element's record follows qv_retain_target and qv_release_target.
void diagnostic_retained(AxElement* element);
void diagnostic_released(AxElement* element);

// The reads of the last focused-element lookup made with diagnostics on.
void record_focus_read(nlohmann::json metadata);
nlohmann::json focus_read_metadata();

void delivery_trace_bind(NativeInput& input, std::uint64_t task, std::int32_t pid, AxElement* element);
void delivery_trace_stage(NativeInput& input, std::uint64_t task, std::string_view stage);
void delivery_trace_ui(std::uint64_t task, std::string_view name);

// The records held now and the control number of the element's record (0 without one).
std::size_t trace_records();
std::uint64_t trace_control(AxElement* element);

}  // namespace quorvel::native
