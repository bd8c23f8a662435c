/*
 * Routes service calls to an installed Services object when one is set, else to the platform's
 * real one; Install returns the previous object so that a caller can put it back.
 */
#include "host/platform.h"

namespace host {

namespace {
Services* installed = nullptr;
}

Services& RealServices() {
  return platform::RealServices();
}

Services& Current() {
  return installed ? *installed : platform::RealServices();
}

std::string Services::TempPath() {
  return platform::TempPath();
}

void Services::KeepWritesTo(const std::string&) {}

// Asks whichever Services is current at each call, so an Install takes effect at once.
std::string GetTempDir() {
  return Current().TempPath();
}

Services* Install(Services* services) {
  Services* previous = installed;
  installed = services;
  return previous;
}

}  // namespace host
