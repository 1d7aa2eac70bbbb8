// Forwarding newly archived clipboard texts to the blog, podcast and IMA note
// services. Fire-and-forget: PublishIfNeeded starts one task per enabled
// service and returns; each task logs its failure and nothing is retried.
//
// Threads: the publishing tasks belong to the task group given to
// PublishIfNeeded; each ends after its one exchange (at most 30 s) and does
// not look at the group's stop.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/tasks.h"
#include "config/config.h"

namespace darv::publisher {

// Starts, each as a task of its own in tasks and in this order: the blog task
// when blog is enabled, the podcast task when podcast is enabled, the IMA task
// when IMA is enabled and has both a client id and an API key. Returns once
// they run. The tasks keep copies of what they need, so cfg may go away. A
// failed task logs "[ERROR] Blog publish failed: <error>" (Podcast, IMA
// likewise).
void PublishIfNeeded(base::TaskGroup& tasks, const config::Config& cfg, std::string text);

// One POST each, 30-second limit for the whole exchange, only status 200
// counts as success. Answers are read up to 1 MiB. Safe to call from any
// thread. Log "[INFO] Blog published: <title>", "[INFO] Podcast queued:
// <title>" and "[INFO] IMA note saved[: <doc_id>]" on success.
[[nodiscard]] base::Status PublishBlog(const config::BlogConfig& cfg, std::string_view text);
[[nodiscard]] base::Status PublishPodcast(const config::PodcastConfig& cfg, std::string_view text);
// The API key is sent as a header and never appears in an error text: any
// copy of it in the service's answer is masked. The key and the client id
// go to the configured origin only: a redirect to another scheme, host or
// port is logged ("[WARN] IMA redirect to <origin> not followed: ...") and
// its answer is the service's answer, a failure.
[[nodiscard]] base::Status PublishIMA(const config::IMAConfig& cfg, std::string_view text);

}  // namespace darv::publisher
