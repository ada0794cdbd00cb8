// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: The BrenvikMobileHelper authors
#include "platform/web/linux/curl/ResponseHead.h"

#include <gtest/gtest.h>
#include <malloc.h>

namespace brenvik {
namespace {

// ---- headers ----

TEST(ResponseHeadTest, TheLinesTogetherMayHaveTheLargestSizeAndNoByteMore) {
  const std::string line = "X-Filler: " + std::string(ResponseHead::kMaxSize / 4 - 10, 'x');
  ResponseHead head;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(head.takeLine(line)) << i;
  EXPECT_TRUE(head.takeLine(""));
  EXPECT_FALSE(head.takeLine("x"));
}

TEST(ResponseHeadTest, TrailersCountForTheSizeAndNotAsFields) {
  ResponseHead head;
  ASSERT_TRUE(head.takeLine("Field: 1"));
  head.bodyBegins();
  EXPECT_TRUE(head.takeLine("Trailer: 2"));
  EXPECT_EQ(head.fields, (HeaderMap{{"Field", "1"}}));
  EXPECT_FALSE(head.takeLine(std::string(ResponseHead::kMaxSize, 'x')));
}

TEST(ResponseHeadTest, ALineThatIsNoFieldIsPassedOverAndWhatContinuesItAsWell) {
  ResponseHead head;
  for (const char* line :
       {" continues nothing\r\n", "HTTP/1.1 200 OK\r\n", " nor this\r\n", "A: 1\r\n", "without a colon\r\n",
        " more\r\n", ":no name\r\n", "\tmore\r\n", "B:2\r\n", "\r\n"}) {
    EXPECT_TRUE(head.takeLine(line)) << line;
  }
  EXPECT_EQ(head.fields, (HeaderMap{{"A", "1"}, {"B", "2"}}));
}

// ---- URLs ----

TEST(ResponseHeadTest, AUrlHasASchemeInLowerCaseAndAHostWithoutBrackets) {
  const auto expectParts = [](const std::string& url, const std::string& scheme, const std::string& host) {
    const auto parsed = parseUrl(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(parsed->scheme, scheme) << url;
    EXPECT_EQ(parsed->host, host) << url;
  };
  expectParts("HTTPS://host.example/path", "https", "host.example");
  expectParts("http://user:word@host:8080?query", "http", "host");
  expectParts("https://[::1]:8443/", "https", "::1");
  expectParts("https://[2001:db8::7]", "https", "2001:db8::7");
  expectParts("https://127.0.0.1/", "https", "127.0.0.1");
}

TEST(ResponseHeadTest, WhatIsNoUrlHasNoParts) {
  for (const std::string& text :
       {std::string(), std::string("host"), std::string("https://"), std::string("https://ho st/"),
        std::string("https://host/\n"), std::string("https://host/\0/", 15), std::string("https://[::1/")}) {
    EXPECT_FALSE(parseUrl(text)) << text;
  }
}

TEST(ResponseHeadTest, ReadingUrlsKeepsNoMemory) {
  const std::string url = "https://" + std::string(200, 'h') + "/";
  ASSERT_TRUE(parseUrl(url));
  const auto before = ::mallinfo2().uordblks;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(parseUrl(url));
  EXPECT_LT(::mallinfo2().uordblks,
            before + 50'000);  // a sanitizer's heap counts nothing, and finds leaks itself
}

TEST(ResponseHeadTest, OnlyNamesOfOtherMachinesNeedALookUp) {
  for (const char* host : {"127.0.0.1", "203.0.113.9", "::1", "2001:db8::7", "localhost", "LocalHost",
                           "a.localhost", "a.b.LOCALHOST", ".localhost"}) {
    EXPECT_FALSE(needsLookUp(host)) << host;
  }
  for (const char* host : {"lasd.example", "h", "alocalhost", "not-localhost", "localhost.example",
                           "ocalhost", "localhost.", "127.0.0.1.example", "1.2.3"}) {
    EXPECT_TRUE(needsLookUp(host)) << host;
  }
}

}  // namespace
}  // namespace brenvik
