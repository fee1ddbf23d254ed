// The two line forms of a log event. Internal to the logging package; the
// forms are fixed because operators and their tools read them.
#pragma once

#include <string>
#include <string_view>

#include "base/logging/logger.h"

namespace corvanesync::logging::detail {

struct EventView {
  Level level;
  WallTime time;
  const FieldList* logger_fields;  // may be null
  const FieldList* event_fields;
  std::string_view message;
};

// Appends one line, ending with '\n', in `format`. `scratch` is reused
// working space.
void Render(const EventView& ev, Format format, bool color, std::string& out, std::string& scratch);

// `s` as a JSON string literal: quotes, backslash, control characters
// escaped; invalid UTF-8 replaced by U+FFFD; nothing else escaped.
void AppendJSONString(std::string& out, std::string_view s);

// `s` bare when every byte is printable ASCII other than space, '"' and
// '\\'; else double-quoted with backslash escapes (\n, \x1b, \u00ad...).
void AppendConsoleString(std::string& out, std::string_view s);

// `s` bare, with the escapes of AppendConsoleString for everything but
// '"' and '\\': the console form's message, which stays readable as text
// and never breaks the line.
void AppendConsoleMessage(std::string& out, std::string_view s);

// RFC 3339 to the second: "2024-05-06T07:08:09Z" in UTC (and in a local
// zone at offset zero), else with "+hh:mm"/"-hh:mm".
std::string_view FormatRFC3339(WallTime t, bool utc);

}  // namespace corvanesync::logging::detail
