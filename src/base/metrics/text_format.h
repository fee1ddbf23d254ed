// The Prometheus text exposition format (version 0.0.4), written and read.
//
//   # HELP corvanesync_client_bytes_in The total number of bytes ...
//   # TYPE corvanesync_client_bytes_in counter
//   corvanesync_client_bytes_in{group="agency",addr="127.0.0.1:8531"} 1024
//
// Help texts escape "\", newline and CR ("\r", beyond the format's own two
// escapes: the reader takes a CR before a newline for a CRLF ending); label
// values also escape '"'. Values are written as the shortest decimal that
// reads back exactly, or "+Inf", "-Inf", "NaN".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/metrics/family.h"

namespace corvanesync::metrics {

// The content type of the format, for the "/metrics" answer.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Writes the families in the order given (a registry gathers them sorted).
// A family without samples is written as its HELP and TYPE lines alone.
std::string FormatText(std::span<const MetricFamily> families);

// Reads an exposition, such as a database server's "/_admin/metrics", into
// families in the order they appear. Samples without a TYPE line form
// "untyped" families of their own name; the "_sum" and "_count" samples of
// a summary and the "_bucket", "_sum" and "_count" samples of a histogram
// belong to its family. Fails, naming the line, on a malformed line, a
// second HELP or TYPE line for a family, a TYPE line after the family's
// samples, a family whose samples are not together, a label given twice, a
// summary quantile sample without a numeric "quantile" label, and a
// histogram bucket without an "le" label.
Result<std::vector<MetricFamily>> ParseText(std::string_view text);

}  // namespace corvanesync::metrics
