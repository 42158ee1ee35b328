#include "server/metrics.h"

#include <charconv>
#include <ctime>

namespace orvale::server {
namespace {

// Label values here come from the server's own small sets (routes, known methods), but a method
// is the client's text: keep the exposition well-formed whatever it holds.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The shortest text that reads back as the same double, without an exponent where that fits:
// le="0.0005", not the 17 digits of its binary value nor "5e-04", so that bounds match what
// dashboards and other exporters write.
std::string number(double v) {
  char buf[64];
  auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (written.ec != std::errc{}) written = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, written.ptr);
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::uint64_t value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

}  // namespace

void metricsRegistry::addressesLookedUp(const std::string& plan, std::int64_t n) {
  addresses_ += static_cast<std::uint64_t>(n);
  std::lock_guard<std::mutex> lock(mutex_);
  plans_[plan].addresses += static_cast<std::uint64_t>(n);
}

void metricsRegistry::rateRefused(const std::string& plan) {
  ++rateRefusals_;
  std::lock_guard<std::mutex> lock(mutex_);
  ++plans_[plan].rateRefusals;
}

void metricsRegistry::quotaRefused(const std::string& plan) {
  ++quotaRefusals_;
  std::lock_guard<std::mutex> lock(mutex_);
  ++plans_[plan].quotaRefusals;
}

void metricsRegistry::request(std::string_view route, std::string_view method, int status,
                              double seconds) {
  // Methods outside the ones the service knows are counted together, so that a client cannot
  // make the table grow without bound.
  const bool known = method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" ||
                     method == "DELETE" || method == "PATCH" || method == "OPTIONS";
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_[{std::string(route), known ? std::string(method) : "other", status}];
  ++buckets_[bucket];
  durationSum_ += seconds;
  ++durationCount_;
}

void metricsRegistry::dataFiles(std::vector<std::pair<std::string, std::int64_t>> files) {
  std::lock_guard<std::mutex> lock(mutex_);
  dataFiles_ = std::move(files);
}

std::string metricsRegistry::exposition(std::string_view version) const {
  std::string out;
  family(out, "orvale_server_requests_total", "counter",
         "Requests answered, by route, method and status.");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [labels, count] : requests_) {
      const auto& [route, method, status] = labels;
      out += "orvale_server_requests_total{route=\"" + labelValue(route) + "\",method=\"" +
             labelValue(method) + "\",status=\"" + std::to_string(status) + "\"} " +
             std::to_string(count) + "\n";
    }
    family(out, "orvale_server_request_duration_seconds", "histogram",
           "Time from a whole request to its answer, in seconds.");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      cumulative += buckets_[i];
      const std::string le = i < kBuckets.size() ? number(kBuckets[i]) : "+Inf";
      out += "orvale_server_request_duration_seconds_bucket{le=\"" + le + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    out += "orvale_server_request_duration_seconds_sum " + number(durationSum_) + "\n";
    out += "orvale_server_request_duration_seconds_count " + std::to_string(durationCount_) + "\n";
  }
  family(out, "orvale_server_addresses_total", "counter", "Addresses looked up.");
  sample(out, "orvale_server_addresses_total", addresses_);
  family(out, "orvale_server_refusals_total", "counter",
         "Requests refused by the per-minute rate or the daily allowance.");
  out += "orvale_server_refusals_total{reason=\"rate\"} " + std::to_string(rateRefusals_) + "\n";
  out += "orvale_server_refusals_total{reason=\"quota\"} " + std::to_string(quotaRefusals_) + "\n";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    family(out, "orvale_server_plan_addresses_total", "counter",
           "Addresses looked up, by the plan of the key.");
    for (const auto& [plan, c] : plans_) {
      out += "orvale_server_plan_addresses_total{plan=\"" + labelValue(plan) + "\"} " +
             std::to_string(c.addresses) + "\n";
    }
    family(out, "orvale_server_plan_refusals_total", "counter",
           "Requests refused by the rate or the allowance, by the plan of the key.");
    for (const auto& [plan, c] : plans_) {
      const std::string label = "{plan=\"" + labelValue(plan) + "\",reason=\"";
      out += "orvale_server_plan_refusals_total" + label + "rate\"} " +
             std::to_string(c.rateRefusals) + "\n";
      out += "orvale_server_plan_refusals_total" + label + "quota\"} " +
             std::to_string(c.quotaRefusals) + "\n";
    }
  }
  family(
      out, "orvale_server_invalid_ip_total", "counter",
      "Lookups refused (400 invalid_ip, nothing charged) for a value that is not an IP address.");
  sample(out, "orvale_server_invalid_ip_total", invalidAddresses_);
  family(out, "orvale_server_open_connections", "gauge", "Client connections open now.");
  out += "orvale_server_open_connections " + std::to_string(open_.load()) + "\n";
  family(out, "orvale_server_loop_connections", "gauge",
         "Client connections open now, by event loop.");
  for (std::size_t i = 0; i < loops_; ++i) {
    out += "orvale_server_loop_connections{loop=\"" + std::to_string(i) + "\"} " +
           std::to_string(loopOpen_[i].load()) + "\n";
  }
  family(out, "orvale_server_idle_connections", "gauge",
         "Client connections with nothing in flight, as the event loops last looked.");
  std::int64_t idle = 0;
  for (std::size_t i = 0; i < loops_; ++i) idle += loopIdle_[i];
  out += "orvale_server_idle_connections " + std::to_string(idle) + "\n";
  family(out, "orvale_server_connections_refused_total", "counter",
         "Connections closed at once because --max-connections were open and none was idle.");
  sample(out, "orvale_server_connections_refused_total", connectionRefusals_);
  family(out, "orvale_server_connections_address_refused_total", "counter",
         "Connections closed at once because their address held --max-connections-per-address.");
  sample(out, "orvale_server_connections_address_refused_total", addressRefusals_);
  family(out, "orvale_server_connections_evicted_total", "counter",
         "Idle connections closed to make room for new ones at --max-connections.");
  sample(out, "orvale_server_connections_evicted_total", evictions_);
  family(out, "orvale_server_connections_timed_out_total", "counter",
         "Connections closed for being idle or too slow to send a request.");
  sample(out, "orvale_server_connections_timed_out_total", connectionTimeouts_);
  family(out, "orvale_server_streams_reset_total", "counter",
         "HTTP/2 streams the client reset before their answer was sent.");
  sample(out, "orvale_server_streams_reset_total", streamResets_);
  family(out, "orvale_server_connections_reset_budget_total", "counter",
         "HTTP/2 connections closed with ENHANCE_YOUR_CALM for resetting too many streams.");
  sample(out, "orvale_server_connections_reset_budget_total", resetBudgetsSpent_);
  family(out, "orvale_server_unsent_bytes", "gauge",
         "HTTP/2 answer bytes built and not yet wholly sent (held back by flow control).");
  out += "orvale_server_unsent_bytes " + std::to_string(unsent_.load()) + "\n";
  family(out, "orvale_server_unsent_streams", "gauge",
         "HTTP/2 streams whose answer is built and not yet wholly sent.");
  out += "orvale_server_unsent_streams " + std::to_string(unsentStreams_.load()) + "\n";
  family(out, "orvale_server_unsent_refusals_total", "counter",
         "HTTP/2 streams refused because their connection or client held its share of answers "
         "waiting for window.");
  sample(out, "orvale_server_unsent_refusals_total", unsentRefusals_);
  family(out, "orvale_server_connections_shed_total", "counter",
         "HTTP/2 connections closed because the process held too many answers waiting for "
         "window: those that held the most and had sent the least.");
  sample(out, "orvale_server_connections_shed_total", connectionsShed_);
  family(out, "orvale_server_reloads_total", "counter", "Reloads on SIGHUP, by result.");
  out += "orvale_server_reloads_total{result=\"success\"} " + std::to_string(reloadsOK_) + "\n";
  out += "orvale_server_reloads_total{result=\"failure\"} " + std::to_string(reloadsFailed_) + "\n";
  family(out, "orvale_server_log_lines_dropped_total", "counter",
         "Log lines dropped because the log's reader fell too far behind.");
  sample(out, "orvale_server_log_lines_dropped_total", logLinesDropped_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dataFiles_.empty()) {
      family(out, "orvale_server_data_age_seconds", "gauge",
             "Seconds since each location data file in use was made.");
    }
    for (const auto& [file, built] : dataFiles_) {
      out += "orvale_server_data_age_seconds{file=\"" + labelValue(file) + "\"} " +
             std::to_string(std::time(nullptr) - built) + "\n";
    }
  }
  family(out, "orvale_server_build_info", "gauge", "Always 1; the version is in the label.");
  out += "orvale_server_build_info{version=\"" + labelValue(version) + "\"} 1\n";
  return out;
}

}  // namespace orvale::server
