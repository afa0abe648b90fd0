#include "skelvane/helpers/selector.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "skelvane/helpers/html.h"

namespace skelvane::helpers {
namespace {

constexpr char kPage[] = R"(<!DOCTYPE html>
<html><body>
<div id="links" class="results wide">
  <div class="result" id="r1"><h2 class="result__title"><a href="/one">One <b>bold</b></a></h2>
    <a class="result__snippet">first&amp;snippet</a></div>
  <DIV CLASS="result result--ad" id="r2"><h2 class="result__title"><a>Ad</a><a href="/x">more</a></h2></DIV>
  <div class=" result	extra " id="r3"><span class="results">no title</span></div>
  <div class="resultish" id="r4"></div>
  <section><div class="result" id="r5"><div class="result" id="r6"></div></div></section>
</div>
<div id="links" class="other"><div class="result" id="r7"></div></div>
<div class="results"><div class="result" id="r8"></div></div>
<div class="nav-link"><form><input type="submit" value="Next"><input name="q" value="x"></form></div>
</body></html>)";

std::vector<std::string> Ids(const std::vector<const GumboNode*>& nodes) {
  std::vector<std::string> out;
  for (const GumboNode* n : nodes) out.emplace_back(Attribute(n, "id").value_or(TagName(n)));
  return out;
}

class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::Result<Document> doc = Document::Parse(kPage);
    ASSERT_TRUE(doc.ok());
    doc_.emplace(std::move(doc).value());
  }
  std::vector<std::string> Find(std::string_view selector) {
    return Ids(MustSelector(selector).FindAll(doc_->root()));
  }
  std::optional<Document> doc_;
};

TEST_F(SelectorTest, MatchesInDocumentOrder) {
  using V = std::vector<std::string>;
  // Compound id+class ancestor, descendant class; nested matches come once each, in order.
  EXPECT_EQ(Find("#links.results .result"), (V{"r1", "r2", "r3", "r5", "r6"}));
  EXPECT_EQ(Find(".result"), (V{"r1", "r2", "r3", "r5", "r6", "r7", "r8"}));
  EXPECT_EQ(Find("#links"), (V{"links", "links"}));
  EXPECT_EQ(Find("div.result.result--ad"), (V{"r2"}));  // tag and class names of any case
  EXPECT_EQ(Find("DIV#r5 div"), (V{"r6"}));
  EXPECT_EQ(Find("#links .result__title a"), (V{"a", "a", "a"}));
  EXPECT_EQ(Find("form input"), (V{"input", "input"}));
  EXPECT_EQ(Find("* .result--ad"), (V{"r2"}));
  EXPECT_EQ(Find("#links.results.wide section .result .result"), (V{"r6"}));
  EXPECT_EQ(Find("span .result"), (V{}));
  EXPECT_EQ(Find("#r1.result__title"), (V{}));
}

TEST_F(SelectorTest, FindBelowAnElementExcludesTheElementItself) {
  const std::vector<const GumboNode*> results = MustSelector(".result").FindAll(doc_->root());
  ASSERT_GE(results.size(), 5u);
  const GumboNode* r5 = results[3];
  EXPECT_EQ(Ids(MustSelector(".result").FindAll(r5)), std::vector<std::string>{"r6"});
  // Ancestors above the starting element still count for the descendant combinator.
  EXPECT_EQ(Ids(MustSelector("#links .result").FindAll(r5)), std::vector<std::string>{"r6"});
  EXPECT_TRUE(MustSelector("section div").Matches(r5));
  EXPECT_FALSE(MustSelector("#links.other div").Matches(r5));
}

// One walk for many scopes finds below each what a search below it alone finds: matches below
// nested scopes go to each of them, ancestors above a scope count, a scope listed twice gets its
// list twice.
TEST_F(SelectorTest, FindBelowEachScopeInOneWalk) {
  std::vector<const GumboNode*> scopes = MustSelector("div").FindAll(doc_->root());
  scopes.push_back(doc_->root());
  scopes.push_back(scopes.front());
  std::reverse(scopes.begin(), scopes.end());
  for (const char* selector : {".result", "#links .result", "#links.results section .result",
                               ".result__title a", "div div", "form input", "* *", "span"}) {
    SCOPED_TRACE(selector);
    const Selector sel = MustSelector(selector);
    const std::vector<std::vector<const GumboNode*>> each =
        sel.FindAllBelowEach(doc_->root(), scopes);
    ASSERT_EQ(each.size(), scopes.size());
    for (std::size_t i = 0; i < scopes.size(); ++i) EXPECT_EQ(each[i], sel.FindAll(scopes[i])) << i;
  }
}

TEST_F(SelectorTest, TextAndAttributes) {
  const std::vector<const GumboNode*> r = MustSelector("#links.results .result").FindAll(doc_->root());
  const std::vector<const GumboNode*> titles = MustSelector(".result__title a").FindAll(r[0]);
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(Text(titles[0]), "One bold");
  EXPECT_EQ(Attribute(titles[0], "href"), "/one");
  EXPECT_EQ(Text(MustSelector(".result__snippet").FindAll(r[0])[0]), "first&snippet");
  const std::vector<const GumboNode*> ad = MustSelector(".result__title a").FindAll(r[1]);
  ASSERT_EQ(ad.size(), 2u);
  EXPECT_EQ(Attribute(ad[0], "href"), std::nullopt);
  EXPECT_EQ(Text(r[2]), "no title");
}

TEST(SelectorParseTest, RejectsWhatItDoesNotSupport) {
  for (const char* bad : {"", "   ", "a > b", "a, b", "[href]", "a:first-child", "#", ".", "a..b",
                          "a#", "div+p", "a ~ b"}) {
    EXPECT_FALSE(Selector::Parse(bad).ok()) << bad;
  }
  for (const char* good : {"a", "*", " #links.results  .result ", "div.a.b#c", "x-y_z"}) {
    EXPECT_TRUE(Selector::Parse(good).ok()) << good;
  }
}

TEST(DocumentTest, BrokenAndDeepMarkupStillParses) {
  // Unclosed tags, stray end tags and bytes that are not UTF-8 give a tree, not an error.
  common::Result<Document> doc = Document::Parse("<div class=result><a href=x>t\xff</b></i><p>");
  ASSERT_TRUE(doc.ok());
  const auto found = MustSelector(".result a").FindAll(doc->root());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Attribute(found[0], "href"), "x");

}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A <div> start tag (without its ">") of `count` distinct attribute names, each after `separator`.
std::string Names(int count, std::string_view separator) {
  std::string out = "<div";
  for (int i = 0; i < count; ++i) out += std::string(separator) + "n" + std::to_string(i);
  return out;
}

TEST(DocumentTest, PagesWithinTheLimitsParse) {
  // The depth is the parser's own tree's (the <html> element counts 1), whatever the page looks
  // like to a reader that does not follow the parser's rules.
  struct Case {
    std::string page;
    std::size_t depth;
  };
  const Case cases[] = {
      {"plain text", 2},
      {"<html><body><div><p>x</p></div></body></html>", 4},
      {Repeat("<p>x</p>", 3000) + Repeat("<br><img src=x><input>", 3000), 3},
      {"<script>" + Repeat("<div>", 3000) + "</script><style><b></style>", 3},
      {"<!--" + Repeat("<div>", 3000) + "-->", 2},
      {"<svg>" + Repeat("<path d='<div>'/>", 3000) + "</svg>", 4},
      {Repeat("<object><div></object>", 3000), 4},
      {Repeat("<table><tr><td>x</td></tr></table>", 1000), 6},
      {Repeat("<div>", 998), 1000},
      // Misnested formatting elements are opened again after the block that closed them.
      {Repeat("<div><b class=x>", 50) + Repeat("</div>", 50) + "text", 102},
      // As many attribute names as a tag may have; words inside quoted values are no names.
      {Names(1000, " ") + ">x", 3},
      {"<div title=\"" + Repeat("w ", 5000) + "> \" alt='" + Repeat("w ", 5000) + "'>", 3},
  };
  for (const Case& c : cases) {
    common::Result<Document> doc = Document::Parse(c.page);
    ASSERT_TRUE(doc.ok()) << c.page.substr(0, 60) << ": " << doc.error().message();
    EXPECT_EQ(NestingDepth(doc->root()), c.depth) << c.page.substr(0, 60);
  }
}

TEST(DocumentTest, DeepOrCostlyPagesAreRefusedQuickly) {
  // Parsing time grows with the number of tags times the depth, and memory with the elements
  // made: unbounded, these would take minutes and gigabytes.
  const std::string too_deep = "html: the page nests its elements too deeply";
  const std::string too_large = "html: the page needs too much memory to parse";
  const std::string too_many_attributes = "html: the page has a tag of too many attributes";
  std::string distinct_formatting;
  for (int i = 0; i < 900; ++i) distinct_formatting += "<b class=c" + std::to_string(i) + ">";
  struct Case {
    std::string page;
    std::string message;
  };
  const Case cases[] = {
      {Repeat("<div>", 999), too_deep},
      {Repeat("<div class=d>", 200000), too_deep},
      {Repeat("<span><div></span>", 100000), too_deep},
      {Repeat("<b>", 100000), too_deep},
      // Raw-text element names are not raw text inside svg and math.
      {"<svg><style>" + Repeat("<g>", 20000), too_deep},
      {"<math><style>" + Repeat("<mo>", 20000), too_deep},
      // A comment that closes at once, and quotation marks that quote nothing.
      {"<!-->" + Repeat("<div>", 20000) + "-->", too_deep},
      {"<!--->" + Repeat("<div>", 20000) + "-->", too_deep},
      {"<div a\"b>" + Repeat("<div>", 20000) + "\">", too_deep},
      {"<div a=b'c>" + Repeat("<div>", 20000) + "'>", too_deep},
      // End tags that close nothing in the parser's tree.
      {Repeat("<p><div><span></p>", 20000), too_deep},
      {Repeat("<form><div></form>", 20000), too_deep},
      {Repeat("<body><div></body>", 20000), too_deep},
      {"<svg><foreignObject>" + Repeat("<div/>", 20000), too_deep},
      // 900 formatting elements reopened inside each of thousands of blocks.
      {"<div>" + distinct_formatting + "</div>" + Repeat("<div>x</div>", 20000), too_large},
      // The parser checks each attribute name of a tag against every name before it.
      {Names(1001, " ") + ">", too_many_attributes},
      {Names(1001, "/") + ">", too_many_attributes},
      {"</p" + Names(1001, "\n").substr(4) + ">", too_many_attributes},
      {"<div" + Repeat(" a=\"v\"", 1001) + ">", too_many_attributes},  // the same name, unspaced
      {"<i" + Repeat(" a", 20000) + ">", too_many_attributes},
      // A tag read from inside a comment would pass over the real one in its quoted value.
      {"<!-- <p x=\" -->" + Names(1001, " ") + ">\"", too_many_attributes},
  };
  for (const Case& c : cases) {
    common::Result<Document> doc = Document::Parse(c.page);
    ASSERT_FALSE(doc.ok()) << c.page.substr(0, 60);
    EXPECT_EQ(doc.error().message(), c.message) << c.page.substr(0, 60);
  }
  const std::string ok = Repeat("<div class=d>", 900) + "leaf";
  common::Result<Document> doc = Document::Parse(ok);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(Text(doc->root()), "leaf");
  EXPECT_EQ(MustSelector("div.d").FindAll(doc->root()).size(), 900u);
}

}  // namespace
}  // namespace skelvane::helpers
