// Reading a metrics endpoint in tests: one HTTP GET with libcurl, a sample's value from the text,
// and Prometheus's promtool verdict on the text.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tev::testing {

inline std::size_t AppendBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The body of GET url; a transport failure or a status other than 200 fails the test.
inline std::string HttpGet(const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    ADD_FAILURE() << "curl_easy_init";
    return body;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  EXPECT_EQ(rc, CURLE_OK) << url << ": " << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200) << url;
  return body;
}

// The value of the sample `series` (its name and labels as written), or -1 when absent.
inline double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

inline bool PromtoolInstalled() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// What promtool finds wrong with the text: "" when it passes. Lint remarks fail as well as text that
// does not parse, and so does a missing promtool (check PromtoolInstalled first).
inline std::string PromtoolProblems(const std::filesystem::path& dir, const std::string& text) {
  if (!PromtoolInstalled()) return "promtool is not installed";
  const auto file = dir / "scrape.txt";
  std::ofstream(file) << text;
  const std::string cmd = "promtool check metrics < '" + file.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  if (status != 0) return out.empty() ? "promtool failed" : out;
  return "";
}

// The last check of a test that scraped `texts`: each must pass promtool. Without promtool the test
// is skipped, saying so; what it checked before still counts, a failure included.
inline void ExpectPromtoolAcceptsLast(const std::filesystem::path& dir, const std::vector<std::string>& texts) {
  if (!PromtoolInstalled()) GTEST_SKIP() << "promtool is not installed, so the scraped text was not linted";
  for (const auto& text : texts) EXPECT_EQ(PromtoolProblems(dir, text), "") << text;
}

}  // namespace tev::testing
