// Test helpers: an XML scanner over a text held in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/xml_scanner.hpp"

namespace vmsteward {

// The text as an open file, so parsers read it the way they read the slot's files.
class XmlText {
  public:
    explicit XmlText(const std::string& text) : text_(text) {
        // fmemopen refuses an empty buffer; a lone NUL byte reads as the end of input.
        if (text_.empty()) text_.push_back('\0');
        file_ = fmemopen(text_.data(), text_.size(), "r");
        stream_.attach_file(file_);
        xp.attach_stream(&stream_);
    }
    ~XmlText() {
        if (file_ != nullptr) fclose(file_);
    }
    XmlText(const XmlText&) = delete;
    XmlText& operator=(const XmlText&) = delete;

    FILE* file() { return file_; }

    // Reads up to and including the first tag, as a caller does before handing the scanner
    // to a record's parser.
    void enter(const char* start_tag) {
        ASSERT_FALSE(xp.next_tag());
        ASSERT_TRUE(xp.is_tag(start_tag)) << xp.tag;
    }

    XML_SCANNER xp;

  private:
    std::string text_;
    FILE* file_ = nullptr;
    TEXT_STREAM stream_;
};

}  // namespace vmsteward
