#pragma once

#include <memory>
#include <vector>

#include "from_proto/Arg.h"

// The host's numeric gate parameters as literal double arguments for the
// gate factory.
template <class T>
std::vector<std::shared_ptr<orbitra::from_proto::Arg>> paramsToArgs(std::vector<T> params) {
  std::vector<std::shared_ptr<orbitra::from_proto::Arg>> args;
  args.reserve(params.size());
  for (T v : params) args.push_back(std::make_shared<orbitra::from_proto::ArgValue>(static_cast<double>(v)));
  return args;
}
