#include "frame/entry.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

namespace corti::frame {

Refusal::Refusal(std::string identifier, const std::string& plugin, std::string text)
    : std::runtime_error(plugin + ": " + text), identifier_(std::move(identifier)), text_(std::move(text)) {}

void refuse(const Plugin& plugin, const char* reason, const char* format, ...) {
  char detail[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  throw Refusal(std::string("corti:") + plugin.name + ":" + reason, plugin.name,
                std::string(detail) + ". Usage: " + plugin.usage);
}

void requireInputs(const Plugin& plugin, const Host& host, int needed) {
  const int given = host.inputs();
  if (given < needed)
    refuse(plugin, "nargin", "expects at least %d input%s, got %d", needed, needed == 1 ? "" : "s", given);
}

namespace {

void requireDouble(const Plugin& plugin, const Host& host, int position, const char* what) {
  if (!host.isDouble(position - 1))
    refuse(plugin, "notDouble", "input %d (%s) must be a full double matrix", position, what);
}

int count(const Plugin& plugin, std::uint64_t value, int position, const char* what, const char* which) {
  if (value > static_cast<std::uint64_t>(INT_MAX))
    refuse(plugin, "tooLarge", "input %d (%s) has %llu %s, more than %d", position, what,
           static_cast<unsigned long long>(value), which, INT_MAX);
  return static_cast<int>(value);
}

}  // namespace

Matrix input(const Plugin& plugin, Host& host, int position, const char* what) {
  const int k = position - 1;
  requireDouble(plugin, host, position, what);
  const int rows = count(plugin, host.rows(k), position, what, "rows");
  const int cols = count(plugin, host.cols(k), position, what, "columns");
  const Data data = host.data(k);
  return {data.re, data.im, rows, cols};
}

double scalar(const Plugin& plugin, Host& host, int position, const char* what) {
  const int k = position - 1;
  requireDouble(plugin, host, position, what);
  if (host.rows(k) == 0 || host.cols(k) == 0)
    refuse(plugin, "empty", "input %d (%s) must hold a value, got an empty matrix", position, what);
  return host.first(k);
}

bool moreChannelsThanSamples(Host& host, int nSamples, int nChannels) {
  if (nSamples >= nChannels) return false;
  host.print("More channels than samples?");
  return true;
}

}  // namespace corti::frame
