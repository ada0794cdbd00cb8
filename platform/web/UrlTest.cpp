// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: The BrenvikMobileHelper authors
#include "platform/web/Url.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

TEST(UrlTest, AnHttpsUrlWithAHostIsUsable) {
  for (const char* url :
       {"https://host", "https://host/", "https://host:443/a/b?c=d#e", "HTTPS://Host.Example/",
        "https://127.0.0.1:1/", "https://[::1]:8443/x", "https://[fe80::1%25eth0]/",
        "https://user:word@host/", "https://host?query", "https://h%6fst/", "https://b\u00fccher.example/",
        "https://host:/", "https://host:65535/", "https://host:8090/", "https:/host", "https:///host",
        "https://user@h/"}) {
    EXPECT_TRUE(isUsableUrl(url)) << url;
  }
}

TEST(UrlTest, AnythingElseIsNot) {
  for (const char* url : {"",
                          "https",
                          "https:",
                          "https://",
                          "https:///",
                          "https:////host/",
                          "http://host/",
                          "ftp://host/",
                          "host/path",
                          "//host/",
                          "https://host name/",
                          "https://host/a b",
                          "https://host/\n",
                          "https://host/\x7f",
                          " https://host/",
                          "https://:443/",
                          "https://host:65536/",
                          "https://host:port/",
                          "https://[::1/",
                          "https://[host]/",
                          "https://[::1]x/",
                          "https://[]/",
                          "https://user@/",
                          "https://ho<st/",
                          "https:host"}) {
    EXPECT_FALSE(isUsableUrl(url)) << url;
  }
  EXPECT_FALSE(isUsableUrl(std::string_view("https://host/\0x", 15)));
}

}  // namespace
}  // namespace brenvik
