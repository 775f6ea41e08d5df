#pragma once

class SysEnvironment;

namespace protobuf_Data {
class CenterControl_Config;
}

// The host's settings record as clients and the internet server exchange it: one place that
// says which settings travel, for every path that sends or takes the record.
namespace HostSettings {

enum class OnFailure { Stop, Continue };

// Sets the settings every path sends; cc_ipv4 and the all-switch lists are the caller's.
void fill(protobuf_Data::CenterControl_Config& config, const SysEnvironment& env);

// Applies the settings fill() sends, in one fixed order. A failed row write either ends the
// apply there (Stop: the caller rolls back) or leaves the rest applied (Continue).
// Returns whether every row was written.
bool apply(SysEnvironment& env, const protobuf_Data::CenterControl_Config& config, OnFailure onFailure);

}  // namespace HostSettings
