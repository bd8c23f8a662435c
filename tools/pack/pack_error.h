// The one failure type of the packer: its message is the line the user sees.
#pragma once

#include <stdexcept>

namespace merlavox_pack {

class PackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace merlavox_pack
