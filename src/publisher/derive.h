// Texts the publishers derive from the archived Markdown and from the IMA
// service's answer; pure functions, apart from the publisher for tests.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace darv::publisher {

// The first level-1 heading ("# Title" at a line start), trimmed; without one,
// `now` as "YYYY-MM-DD HH:MM:SS".
std::string extractTitle(std::string_view markdown, const base::Time& now);
// The text with heading markers, emphasis marks, images, link targets, fenced
// code blocks and inline code marks removed, trimmed.
std::string stripMarkdown(std::string_view markdown);
// "YYYYMM" of `now`.
std::string defaultTags(const base::Time& now);

// A decoded JSON value as one line: objects as "[k1:v1 k2:v2]" in ascending
// key order, arrays as "[a b]", strings without quotes, numbers in shortest
// decimal form (integral ones without a decimal point), true/false, and null
// as "<nil>".
std::string FormatValue(const base::OrderedJson& v);

}  // namespace darv::publisher
