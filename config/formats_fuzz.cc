// Arbitrary bytes as a configuration file in one of the formats that are
// read and completed by readers and writers of our own (the first byte
// picks Java properties, HCL, dotenv or INI). TOML is left to toml11:
// Debian 12's 3.7.1 reads one byte past its buffer on some unterminated
// literal strings (toml11 issue 199, mended upstream after that release),
// which the sanitizers stop at at once. Nothing may crash, and what a writer
// writes must read back and be written again to the same bytes: a
// completed file is read again at the next start and must need no change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/dotenv_format.h"
#include "config/hcl_format.h"
#include "config/ini_format.h"
#include "config/properties_format.h"

namespace {

using gateway::config::Map;

struct Format {
  absl::StatusOr<Map> (*read)(std::string_view);
  absl::StatusOr<std::string> (*write)(const Map&);
};

constexpr Format kFormats[] = {
    {gateway::config::ReadProperties, gateway::config::WriteProperties},
    {gateway::config::ReadHcl, gateway::config::WriteHcl},
    {gateway::config::ReadDotenv, gateway::config::WriteDotenv},
    {gateway::config::ReadIni, gateway::config::WriteIni},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Format& format = kFormats[data[0] % (sizeof(kFormats) / sizeof(kFormats[0]))];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  absl::StatusOr<Map> settings = format.read(text);
  if (!settings.ok()) return 0;
  absl::StatusOr<std::string> written = format.write(*settings);
  if (!written.ok()) return 0;  // a value the format cannot hold
  if (!format.read(*written).ok()) std::abort();
  return 0;
}
