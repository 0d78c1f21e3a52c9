/*
 * Drives a Remote through whole sessions and checks what reaches the recorded input and clipboard.
 * Events are read from JSON or built by small helpers, go to inject in batches, and come out as
 * key, mouse, scroll and text posts. The Remote ties the calls together: it keeps control and
 * pause, the screen, what is held, the rate window and what it last saw on the clipboard. Input
 * needs begin first, then control without pause; losing either, or end, releases what is held.
 * run_input adds clipboard events, which go through apply_clipboard and a SecretClipboard.
 */
#include "remote/session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/clipboard.h"
#include "support/remote_support.h"

namespace corvane::remote {
namespace {

using namespace std::chrono_literals;
using corvane::platform::MousePost;
using corvane::platform::RecordingInput;
using Kind = RecordingInput::Posted::Kind;

// Leaves the other fields unset, so kind("d") is a press with neither a place nor a button.
Event kind(std::string k) {
  Event e;
  e.k = std::move(k);
  return e;
}
Event key(std::string k, std::string code) {
  Event e = kind(std::move(k));
  e.code = std::move(code);
  return e;
}
Event at(std::string k, std::uint32_t x, std::uint32_t y, std::optional<std::uint8_t> b = std::nullopt) {
  Event e = kind(std::move(k));
  e.x = x;
  e.y = y;
  e.b = b;
  return e;
}
// The order here is dx, dy; the recorded scroll has them the other way round, with dy in wheel1.
Event wheel(std::optional<std::int32_t> dx, std::optional<std::int32_t> dy) {
  Event e = kind("w");
  e.dx = dx;
  e.dy = dy;
  return e;
}
// On a "c" event b is no button: 1 asks for a paste once the text is set.
Event typed(std::string k, std::string text, std::optional<std::uint8_t> b = std::nullopt) {
  Event e = kind(std::move(k));
  e.text = std::move(text);
  e.b = b;
  return e;
}

const RemoteRect kScreen{1.0, 0, 0, 1600, 1200};

class Session : public ::testing::Test, protected test_support::RemoteRig {
 protected:
  std::vector<corvane::platform::KeyPost> keys() const {
    std::vector<corvane::platform::KeyPost> out;
    for (const auto& p : sink->posted(Kind::Key)) out.push_back(p.key);
    return out;
  }
  std::vector<MousePost> mice() const {
    std::vector<MousePost> out;
    for (const auto& p : sink->posted(Kind::Mouse)) out.push_back(p.mouse);
    return out;
  }
  // Taking a vector lets a test write its events as a braced list.
  Result<std::uint64_t> inject(const std::vector<Event>& events) { return remote.inject(events); }
};

// --- Reading events -------------------------------------------------------------------------------

TEST(RemoteEvents, ReadObjectsAndEightValueArrays) {
  // The pieces join into one JSON list. An unknown key is skipped together with its nested value,
  // and null reads as absent. In the array form the kind comes first, and dx and dy are the fifth
  // and sixth values.
  const auto events = read_events(
      R"([{"k":"kd","code":"KeyA","extra":[1,{"x":2}]},)"
      R"({"k":"m","x":0,"y":65535,"b":null,"dx":null},)"
      R"(["w",null,null,null,-5,2147483647,null,null],)"
      R"({"k":"t","text":"h\u00e9"},)"
      R"({"k":"zz"}])");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 5u);
  EXPECT_EQ((*events)[0].code, "KeyA");
  EXPECT_EQ((*events)[1].y, 65535u);
  EXPECT_FALSE((*events)[1].b);
  EXPECT_EQ((*events)[2].k, "w");
  EXPECT_EQ((*events)[2].dx, -5);
  EXPECT_EQ((*events)[2].dy, 2147483647);
  EXPECT_EQ((*events)[3].text, "h\xC3\xA9");
  EXPECT_EQ((*events)[4].k, "zz");  // an unknown kind reads; inject ignores it
  EXPECT_EQ(read_events("[]")->size(), 0u);
}

TEST(RemoteEvents, AKeyGivenTwiceOrAWrongValueMakesTheWholeListUnreadable) {
  // One bad event spoils the list, so no partial list comes back. A repeated key counts as bad
  // even under a name the reader does not know. The numbers lie one past their ranges: 4294967296
  // for x, 256 for b, 2147483648 and -2147483649 for the deltas. 1.0 is refused although its value
  // is whole.
  for (const char* text : {
           R"([{"k":"kd","code":"KeyA"},{"k":"kd","code":"KeyA","code":"KeyB"}])",  // twice
           R"([{"k":"m","x":1,"x":1}])",
           R"([{"k":"m","other":1,"other":2}])",
           R"([["w",null,null,null,1,2,null]])",        // seven values
           R"([["w",null,null,null,1,2,null,null,9]])",  // nine
           R"([{"x":1}])",                               // no kind
           R"([{"k":null}])",
           R"([{"k":"m","x":-1}])",
           R"([{"k":"m","x":1.0}])",
           R"([{"k":"m","x":4294967296}])",
           R"([{"k":"d","b":256}])",
           R"([{"k":"w","dy":2147483648}])",
           R"([{"k":"w","dx":-2147483649}])",
           R"([{"k":"kd","code":5}])",
           R"([{"k":"t","text":["a"]}])",
           R"({"k":"kd"})",  // not a list
           R"([1])",
           "[{\"k\":\"t\"",
       }) {
    EXPECT_FALSE(read_events(text)) << text;
  }
}

// --- Batches --------------------------------------------------------------------------------------

TEST_F(Session, BatchSizeAndTheRateWindow) {
  remote.begin(kScreen, true);
  // Events of kind "zz" count against the budget but post nothing, so the window can be filled
  // while the sink stays empty.
  const std::vector<Event> b256(256, kind("zz"));
  const std::vector<Event> b257(257, kind("zz"));
  const std::vector<Event> b176(176, kind("zz"));
  // 257 is refused before anything is counted: the window still takes 1,200 events after it (no
  // batch holds more than 256, so 1,200 take five), and refuses the 1,201st and every batch after
  // until a second has passed since the window began.
  EXPECT_EQ(*inject(b256), 256u);
  const auto too_many = inject(b257);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "too_many");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*inject(b256), 256u) << i;
  time.advance(300ms);
  // Four batches of 256 make 1,024, and 176 more reach 1,200 exactly.
  EXPECT_EQ(*inject(b176), 176u);
  EXPECT_EQ(inject({kind("zz")}).error(), "rate");
  time.advance(699ms);
  // 300 + 699 = 999 ms after the window began. The next millisecond opens a new one, so the
  // refused batches in between have not prolonged the old one.
  EXPECT_EQ(inject({kind("zz")}).error(), "rate");
  time.advance(1ms);
  EXPECT_EQ(*inject({kind("zz")}), 1u);

  // Five batches of 256 in one second: the fifth is refused.
  time.advance(1s);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(inject(b256)) << i;
  // 1,024 + 256 = 1,280 is over 1,200, and the batch is refused whole; the 176 events that would
  // still fit are not taken.
  EXPECT_EQ(inject(b256).error(), "rate");
  EXPECT_TRUE(sink->posted().empty());
}

TEST_F(Session, OnlyAControlledSessionTakesInput) {
  const std::vector<Event> one = {key("kd", "KeyA")};
  EXPECT_EQ(inject(one).error(), "not_allowed");  // no session
  remote.begin(kScreen, false);
  EXPECT_EQ(inject(one).error(), "not_allowed");  // no control
  // The arguments are a new screen or nullopt for none, then control, then paused. Control is
  // granted here, so the pause alone causes the refusal.
  remote.update(std::nullopt, true, true);
  EXPECT_EQ(inject(one).error(), "not_allowed");  // paused
  remote.update(std::nullopt, true, false);
  EXPECT_EQ(*inject(one), 1u);
  remote.end();
  EXPECT_EQ(inject(one).error(), "not_allowed");
  EXPECT_FALSE(remote.is_active());
  // end also drops the screen, so a stale rectangle does not outlive its session.
  EXPECT_EQ(remote.rect(), RemoteRect{});
  // A refused batch posted nothing; the one accepted posted its key (and end released it).
  EXPECT_EQ(keys().size(), 2u);
}

TEST_F(Session, PositionsMapOntoTheScreensPixels) {
  struct Case {
    std::uint32_t x;
    std::int32_t pixel;
  };
  remote.begin(RemoteRect{2.0, 1440, -10, 2880, 1}, true);
  // Positions run from 0 to 65535 across the screen's pixels, and its offset is added: 65535 gives
  // 1440 + 2880 - 1 = 4319, and 32768 gives 1440 + 1440 = 2880. Larger values such as 100000 stop
  // at the last pixel. The scale of 2 plays no part, since these are pixels and not points.
  for (const Case c : {Case{0, 1440}, Case{65535, 4319}, Case{32768, 2880}, Case{100000, 4319}, Case{1, 1440}}) {
    sink->clear();
    ASSERT_EQ(*inject({at("m", c.x, 65535)}), 1u);
    ASSERT_EQ(mice().size(), 1u);
    EXPECT_EQ(mice()[0].pixel->x, c.pixel) << c.x;
    EXPECT_EQ(mice()[0].pixel->y, -10) << "a screen one pixel high";
  }
  // A screen of width 0 maps every x to its left edge; no screen at all maps to 0, 0.
  remote.begin(RemoteRect{1.0, 50, 60, 0, 0}, true);
  sink->clear();
  ASSERT_EQ(*inject({at("m", 65535, 65535)}), 1u);
  // A width of 0 must not yield a last pixel of -1: the result is 50, not 49.
  EXPECT_EQ(mice()[0].pixel, (MousePost::Pixel{50, 60}));
  remote.begin(RemoteRect{}, true);
  sink->clear();
  ASSERT_EQ(*inject({at("d", 40000, 20000)}), 1u);
  EXPECT_EQ(mice()[0].pixel, (MousePost::Pixel{0, 0}));
}

TEST_F(Session, EventsThatDoNothingStillCountButOnesTheSinkRefusesDoNot) {
  remote.begin(kScreen, true);
  // The refused codes contain a space, start with a digit, are empty, are one character over the
  // limit of 24, or are missing. A "c" event does nothing in inject; apply_clipboard is what
  // handles it.
  std::vector<Event> events = {
      key("kd", "Key A"), key("kd", "1Key"), key("kd", ""), key("kd", std::string(25, 'K')), kind("kd"),  // refused codes
      [] { Event e = kind("m"); e.x = 5; return e; }(),  // a move without y
      typed("t", ""), kind("t"), kind("c"), kind("zz"),
      key("kd", std::string(24, 'K')),  // a valid code the table lacks: held, nothing posted
  };
  EXPECT_EQ(*inject(events), events.size());
  EXPECT_TRUE(sink->posted().empty());
  // The code is held although the table lacks it, so what is held can differ from what the sink
  // has seen.
  EXPECT_EQ(remote.held_keys(), (std::set<std::string>{std::string(24, 'K')}));

  sink->refuse_when([](const RecordingInput::Posted& p) { return p.kind != Kind::Scroll; });
  // The wheel comes last and still goes through: a refused event is left out of the count but
  // neither ends the batch nor turns it into an error.
  EXPECT_EQ(*inject({key("kd", "KeyA"), at("m", 1, 1), at("d", 1, 1), typed("t", "x"), wheel(0, 5)}), 1u);
}

TEST_F(Session, ButtonsAreCappedAtFourAndDefaultToTheMainOne) {
  remote.begin(kScreen, true);
  // Button 9 is cut to 4. The second event has no button and no place, so it presses 0 where the
  // pointer is.
  ASSERT_EQ(*inject({at("d", 0, 0, 9), kind("d")}), 2u);
  EXPECT_EQ(remote.held_buttons(), (std::set<unsigned>{0, 4}));
  EXPECT_EQ(mice()[0].button, 4);
  EXPECT_EQ(mice()[1].button, 0);
  EXPECT_EQ(mice()[1].pixel, std::nullopt);
  // The cap applies to the up as well: 200 becomes 4 and releases the button that was pressed as
  // 9. Without it button 4 would stay held.
  ASSERT_EQ(*inject({at("u", 0, 0, 200)}), 1u);
  EXPECT_EQ(remote.held_buttons(), (std::set<unsigned>{0}));
}

TEST_F(Session, WheelDeltasAreClampedAndNegated) {
  remote.begin(kScreen, true);
  ASSERT_EQ(*inject({wheel(std::nullopt, 100000), wheel(-100000, -100000), wheel(std::nullopt, std::nullopt),
                     wheel(30, -250)}),
            4u);
  const auto turns = sink->posted(Kind::Scroll);
  ASSERT_EQ(turns.size(), 4u);
  // wheel1 is -dy and wheel2 is -dx. Clamping comes before the sign change: 100000 becomes 32767
  // and then -32767.
  EXPECT_EQ(std::pair(turns[0].wheel1, turns[0].wheel2), std::pair(-32767, 0));
  // -100000 is clamped to -32768, and its negation 32768 no longer fits a signed 16-bit number, so
  // the recorded fields must be wider.
  EXPECT_EQ(std::pair(turns[1].wheel1, turns[1].wheel2), std::pair(32768, 32768));
  // A wheel event without deltas still posts a turn of 0, 0.
  EXPECT_EQ(std::pair(turns[2].wheel1, turns[2].wheel2), std::pair(0, 0));
  EXPECT_EQ(std::pair(turns[3].wheel1, turns[3].wheel2), std::pair(250, -30));
}

TEST_F(Session, TypedTextIsCutAtFourThousandCharacters) {
  remote.begin(kScreen, true);
  std::string text;
  for (int i = 0; i < 4001; ++i) text += "\xE2\x82\xAC";  // 4,001 euro signs, three bytes each
  // One event counts as one, however many runs its text needs.
  ASSERT_EQ(*inject({typed("t", text)}), 1u);
  std::size_t units = 0;
  for (const auto& run : sink->posted(Kind::Text)) units += run.text.size();
  // The cut counts characters and not bytes: 4,001 signs take 12,003 bytes, and 4,000 signs are
  // kept. Each is one UTF-16 unit, so runs of 20 make 200 posts.
  EXPECT_EQ(units, 4000u);
  EXPECT_EQ(sink->posted(Kind::Text).size(), 200u);
}

TEST_F(Session, HeldKeysAndButtonsAreReleasedWhenControlEnds) {
  struct Case {
    const char* how;
    std::function<void(Remote&)> act;
    bool releases;
  };
  // Each act runs on a session that holds ShiftLeft, KeyZ and button 2. releases tells whether
  // everything held must go up; "ku" is checked separately because it lets go of one key only.
  const Case cases[] = {
      {"ku", [](Remote& r) { (void)r.inject(std::vector<Event>{key("ku", "KeyZ")}); }, false},
      {"r", [](Remote& r) { (void)r.inject(std::vector<Event>{kind("r")}); }, true},
      {"pause", [](Remote& r) { r.update(std::nullopt, true, true); }, true},
      {"loss of control", [](Remote& r) { r.update(std::nullopt, false, false); }, true},
      {"a new screen only", [](Remote& r) { r.update(RemoteRect{2.0, 0, 0, 10, 10}, true, false); }, false},
      {"end", [](Remote& r) { r.end(); }, true},
      {"a new session", [](Remote& r) { r.begin(kScreen, true); }, true},
  };
  for (const Case& c : cases) {
    // begin also releases what the case before left held, such as Shift after "ku". Those posts
    // are wiped by the clear() below, before act runs.
    remote.begin(kScreen, true);
    ASSERT_EQ(*inject({key("kd", "ShiftLeft"), key("kd", "KeyZ"), at("d", 100, 100, 2)}), 3u) << c.how;
    sink->clear();
    c.act(remote);
    const auto released = keys();
    if (std::string_view(c.how) == "ku") {
      ASSERT_EQ(released.size(), 1u);
      EXPECT_EQ(released[0].mac_code, 6);  // only Z went up; Shift and the button stay held
      EXPECT_EQ(remote.held_keys(), (std::set<std::string>{"ShiftLeft"}));
      continue;
    }
    if (!c.releases) {
      EXPECT_TRUE(sink->posted().empty()) << c.how;
      EXPECT_EQ(remote.held_keys().size(), 2u) << c.how;
      continue;
    }
    // Every key up (Shift's flag cleared by its own up), then the button up at the pointer's place.
    ASSERT_EQ(released.size(), 2u) << c.how;
    EXPECT_FALSE(released[0].down);
    EXPECT_FALSE(released[1].down);
    // The order of the two keys is left open; 56 is the Mac code of ShiftLeft and has to be one of
    // them.
    EXPECT_TRUE(std::any_of(released.begin(), released.end(), [](const auto& k) { return k.mac_code == 56; })) << c.how;
    ASSERT_EQ(mice().size(), 1u) << c.how;
    EXPECT_EQ(mice()[0].kind, MousePost::Kind::Up);
    // The event's button 2 is the sink's button 1.
    EXPECT_EQ(mice()[0].button, 1);
    EXPECT_EQ(mice()[0].pixel, std::nullopt);
    EXPECT_EQ(sink->posted().back().kind, Kind::Mouse) << "keys come before buttons";
    EXPECT_TRUE(remote.held_keys().empty()) << c.how;
    EXPECT_TRUE(remote.held_buttons().empty()) << c.how;
  }
}

TEST_F(Session, UpdateWithoutASessionChangesNothing) {
  remote.update(kScreen, true, false);
  // An update does not start a session, even when it brings a screen and control.
  EXPECT_FALSE(remote.is_active());
  EXPECT_FALSE(remote.controlled());
  remote.begin(kScreen, false);
  remote.update(RemoteRect{2.0, 1, 2, 3, 4}, true, false);
  // The session began without control, so this shows that an update can grant it later and replace
  // the screen in the same call.
  EXPECT_TRUE(remote.controlled());
  EXPECT_EQ(remote.rect(), (RemoteRect{2.0, 1, 2, 3, 4}));
}

TEST_F(Session, TheWheelCarryStartsAfreshWithEachSession) {
  const int before = sink->scroll_resets();
  remote.begin(kScreen, true);
  remote.end();
  // begin and end each reset once. Comparing with the count taken at the start keeps earlier
  // resets out of the sum.
  EXPECT_EQ(sink->scroll_resets(), before + 2);
}

TEST_F(Session, PasteIsCtrlVAfterReleasingEverything) {
  EXPECT_EQ(remote.paste().error(), "not_allowed");
  remote.begin(kScreen, true);
  remote.update(std::nullopt, true, true);
  EXPECT_EQ(remote.paste().error(), "not_allowed");
  EXPECT_TRUE(sink->posted().empty());

  remote.update(std::nullopt, true, false);
  // Held Alt would turn the paste into Ctrl+Alt+V, which is why everything held goes up first.
  ASSERT_EQ(*inject({key("kd", "AltLeft")}), 1u);
  sink->clear();
  const auto start = time.now();
  ASSERT_TRUE(remote.paste());
  const auto posted = sink->posted();
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(posted[0].key, (corvane::platform::KeyPost{58, 56, false, 0}));  // Alt released first
  EXPECT_EQ(posted[1].key, (corvane::platform::KeyPost{59, 29, true, 0x40000}));
  // Control goes down 40 ms after paste was called, with Alt's release posted before it.
  EXPECT_EQ(posted[1].at - start, 40ms);
  EXPECT_EQ(posted[2].key, (corvane::platform::KeyPost{9, 47, true, 0x40000}));
  EXPECT_EQ(posted[3].key, (corvane::platform::KeyPost{9, 47, false, 0x40000}));
  // Control's own up carries no flag, so nothing is left set for the keys that follow.
  EXPECT_EQ(posted[4].key, (corvane::platform::KeyPost{59, 29, false, 0}));
  EXPECT_TRUE(remote.held_keys().empty());

  // V refused: Control still goes up, and the error is the answer.
  sink->clear();
  // 9 is the Mac code of V, so Control itself still passes.
  sink->refuse_when([](const RecordingInput::Posted& p) { return p.key.mac_code == 9; });
  EXPECT_EQ(remote.paste().error(), "blocked");
  // These are Control down and up; the refused V is not recorded. Without the up, Control would
  // stay pressed on the machine.
  ASSERT_EQ(keys().size(), 2u);
  EXPECT_FALSE(keys()[1].down);
  // Control refused: nothing more is tried.
  sink->clear();
  sink->refuse_when([](const RecordingInput::Posted& p) { return p.key.mac_code == 59; });
  EXPECT_EQ(remote.paste().error(), "blocked");
  // The filter would let V pass, so an empty record shows that V was not tried without Control.
  EXPECT_TRUE(sink->posted().empty());
}

// --- The remote clipboard -------------------------------------------------------------------------

class RemoteClipboard : public Session {
 protected:
  // Declared before owner, whose initializer takes the opener from it.
  corvane::platform::RecordingClipboard clip;
  std::shared_ptr<clipboard::SecretClipboard> owner = clipboard::SecretClipboard::create(clip.opener(), [](auto, auto) {});

  // One look at the clipboard, or nullopt when there is nothing to offer. The text is copied into
  // a string because the view must not outlive the local it comes from.
  std::optional<std::string> poll() {
    auto text = remote.clip_changed(owner->change_count(), *owner);
    if (!text) return std::nullopt;
    return std::string(text->view());
  }
};

TEST_F(RemoteClipboard, OffersEachNewTextOnceAndNeverTheFirstOne) {
  clip.put_text("there before");
  EXPECT_EQ(poll(), std::nullopt);  // no session
  remote.begin(kScreen, true);
  EXPECT_EQ(poll(), std::nullopt);  // the first look only records
  clip.put_text("new");
  EXPECT_EQ(poll(), "new");
  EXPECT_EQ(poll(), std::nullopt);
  clip.put_text("new");  // copied again: a new count, the same text
  EXPECT_EQ(poll(), std::nullopt);
  clip.put_text(std::string(70000, 'x'));
  // A text of 70,000 characters is passed over without an error, and the next poll works as usual.
  EXPECT_EQ(poll(), std::nullopt);
  clip.put_text("after the large one");
  EXPECT_EQ(poll(), "after the large one");
  // The program's own secret is never offered; what the user copies after it is.
  ASSERT_TRUE(owner->copy("s3cret", 30));
  EXPECT_EQ(poll(), std::nullopt);
  clip.put_text("the user's");
  EXPECT_EQ(poll(), "the user's");
}

TEST_F(RemoteClipboard, ASystemWithoutChangeCountsIsReadEachTime) {
  clip.set_counts(false);
  remote.begin(kScreen, true);
  clip.put_text("a");
  // The first look only records, even though "a" was copied after the session began.
  EXPECT_EQ(poll(), std::nullopt);
  EXPECT_EQ(poll(), std::nullopt);  // read again, the same digest
  clip.put_text("b");
  // Without counts only the text itself can show a change: "b" differs from the recorded "a" and
  // is offered.
  EXPECT_EQ(poll(), "b");
}

TEST_F(RemoteClipboard, APollWithoutControlStartsAfresh) {
  remote.begin(kScreen, true);
  EXPECT_EQ(poll(), std::nullopt);
  remote.update(std::nullopt, true, true);
  clip.put_text("while paused");
  EXPECT_EQ(poll(), std::nullopt);
  // Polling without control forgets what was seen. The next look under control therefore records
  // "while paused" and does not offer it, so text copied during a pause stays on this side.
  EXPECT_FALSE(remote.clip_seen().primed);
  remote.update(std::nullopt, true, false);
  EXPECT_EQ(poll(), std::nullopt);  // the first look after control came back
  clip.put_text("later");
  EXPECT_EQ(poll(), "later");
  // An unchanged count answers without reading the clipboard.
  clip.clear_calls();
  EXPECT_EQ(poll(), std::nullopt);
  EXPECT_TRUE(clip.calls().empty());
}

TEST_F(RemoteClipboard, TheSupportersTextIsFilteredSetPastedAndNotOfferedBack) {
  remote.begin(kScreen, true);
  // This first look primes the session, so the empty poll after the paste shows that the set text
  // is recognised, and is not just another first look.
  EXPECT_EQ(poll(), std::nullopt);
  // The bytes C2 85 are U+0085, a control character like the two before it. Filtering leaves an
  // empty text, and the clipboard is not touched.
  auto none = apply_clipboard(remote, *owner, typed("c", "\x01\x02\xC2\x85"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // nothing left: not handled, not counted
  EXPECT_EQ(clip.calls().size(), 2u);  // the poll's open and read only

  const auto start = time.now();
  // The literal is split after \x7F because c is a hex digit and would otherwise be read as part
  // of the escape. Tab, carriage return and line feed survive the filter, while the delete
  // character does not.
  auto set = apply_clipboard(remote, *owner, typed("c", "a\tb\r\n\x7F" "c\xE2\x82\xAC", 1));
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(*set);
  EXPECT_EQ(clip.content().text, "a\tb\r\nc\xE2\x82\xAC");
  EXPECT_FALSE(clip.content().marked_secret);
  const auto pasted = keys();
  // Control down, V down, V up, Control up.
  ASSERT_EQ(pasted.size(), 4u);
  EXPECT_EQ(pasted[0].mac_code, 59);  // Ctrl down about 70 ms later: 30 here and 40 in the paste
  EXPECT_EQ(sink->posted()[0].at - start, 70ms);
  EXPECT_EQ(poll(), std::nullopt);

  // Without b 1 nothing is pressed.
  sink->clear();
  ASSERT_TRUE(*apply_clipboard(remote, *owner, typed("c", "plain")));
  EXPECT_TRUE(sink->posted().empty());
}

TEST_F(RemoteClipboard, ClipboardEventErrors) {
  remote.begin(kScreen, true);
  remote.update(std::nullopt, true, true);
  EXPECT_EQ(apply_clipboard(remote, *owner, typed("c", "x")).error(), "not_allowed");
  remote.update(std::nullopt, true, false);
  // 65,537 bytes is one more than 64 KiB.
  EXPECT_EQ(apply_clipboard(remote, *owner, typed("c", std::string(65537, 'x'))).error(), "invalid");
  clip.set_write_works(false);
  EXPECT_EQ(apply_clipboard(remote, *owner, typed("c", "x")).error(), "clipboard_unavailable");
  clip.set_write_works(true);
  sink->refuse_when([](const RecordingInput::Posted&) { return true; });
  // The text is set before the keys are tried, so a refused paste gives an error but does not undo
  // the clipboard.
  EXPECT_EQ(apply_clipboard(remote, *owner, typed("c", "x", 1)).error(), "blocked");
  EXPECT_EQ(clip.content().text, "x");  // the text set stays
}

// --- One remote_input call ------------------------------------------------------------------------

TEST_F(RemoteClipboard, AnInputCallSplitsAtClipboardEvents) {
  remote.begin(kScreen, true);
  // The clipboard event pastes: its keys land between the text and the key, so the text went out as
  // a batch of its own before the clipboard was set, and the key as a second one after the paste.
  const std::vector<Event> events = {typed("t", "hi"), typed("c", "copied", 1), key("kd", "KeyA")};
  auto total = run_input(remote, *owner, events);
  ASSERT_TRUE(total) << total.error();
  // The clipboard event counts like the two others.
  EXPECT_EQ(*total, 3u);
  const auto posted = sink->posted();
  ASSERT_EQ(posted.size(), 6u);
  EXPECT_EQ(posted[0].kind, Kind::Text);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(posted[i].kind, Kind::Key) << i;
  EXPECT_EQ(posted[1].key, (corvane::platform::KeyPost{59, 29, true, 0x40000}));  // Ctrl+V
  EXPECT_EQ(posted[4].key, (corvane::platform::KeyPost{59, 29, false, 0}));
  // KeyA carries no flag because the paste has already let go of Control.
  EXPECT_EQ(posted[5].key, (corvane::platform::KeyPost{0, 30, true, 0}));  // KeyA
  EXPECT_EQ(clip.content().text, "copied");
  EXPECT_EQ(remote.held_keys(), (std::set<std::string>{"KeyA"}));

  // Two batches against the budget: 1,199 + 2 more within the second.
  time.advance(1s);
  std::vector<Event> many(256, kind("zz"));
  // Four batches of 256 are 1,024 events; the 175 below bring the window to 1,199, and the two
  // after the clipboard event go past 1,200.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run_input(remote, *owner, many));
  std::vector<Event> split(175, kind("zz"));
  split.push_back(typed("c", "between"));
  split.push_back(kind("zz"));
  split.push_back(kind("zz"));
  const auto refused = run_input(remote, *owner, split);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "rate");
  EXPECT_EQ(clip.content().text, "between");  // applied before the error, and it stays

  // 257 events: nothing applied.
  sink->clear();
  time.advance(1s);
  // Key downs, unlike "zz", would leave a post if even one were applied. The size is checked for
  // the whole call before its first event.
  std::vector<Event> too_many(257, key("kd", "KeyB"));
  EXPECT_EQ(run_input(remote, *owner, too_many).error(), "too_many");
  EXPECT_TRUE(sink->posted().empty());

  // A clipboard event while paused ends the call after the events before it.
  remote.update(std::nullopt, true, true);
  // The pause gives the same error for a clipboard event as for keys.
  EXPECT_EQ(run_input(remote, *owner, std::vector<Event>{typed("c", "z")}).error(), "not_allowed");
}

}  // namespace
}  // namespace corvane::remote
