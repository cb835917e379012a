#pragma once

// The main function of a test program that draws windows on Qt's offscreen platform, with the
// displays given as the platform's screen list (positions and sizes in points).

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "localize/localize.hpp"

namespace quillmere::testing {

inline int RunOffscreenTests(int argc, char** argv, std::string_view name, std::string_view screens) {
  const std::string config = (std::filesystem::temp_directory_path() /
                              ("quillmere-" + std::string(name) + "-screens-" + std::to_string(::getpid()) + ".json"))
                                 .string();
  std::ofstream(config) << R"({"screens":[)" << screens << "]}";
  qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.c_str());
  localize::Init();
  QApplication qapp(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove(config);
  return rc;
}

}  // namespace quillmere::testing
