#include "draventa/pkg/converter/bert/bert.h"

namespace draventa::converter::bert {

template <mirel::mat::float_::Width T>
common::Status Convert(const std::string& model_dir, bool overwrite) {
  (void)model_dir;
  (void)overwrite;
  return common::Error("bert: conversion not available yet");
}

template common::Status Convert<float>(const std::string&, bool);
template common::Status Convert<double>(const std::string&, bool);

}  // namespace draventa::converter::bert
