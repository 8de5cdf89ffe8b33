// Where threads meet the UI thread: private messages and property changes
// from other threads, in order, and nothing after the window is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/toolkit/ToolkitFixture.h"
#include "ui/toolkit/CContainerUI.h"
#include "ui/toolkit/CEditUI.h"
#include "ui/toolkit/CPaintManagerUI.h"

namespace qel::ui {
namespace {

using test::UiLoop;

TEST(UiThreadTest, MessagesFromOtherThreadsRunOnTheUiThreadInOrder) {
  UiLoop loop;
  CPaintManagerUI manager;
  std::thread::id ui = std::this_thread::get_id();
  std::vector<std::pair<uint32_t, uintptr_t>> got;  // UI thread only
  bool offThread = false;
  manager.Queue()->SetMessageHandler([&](uint32_t msg, uintptr_t w, intptr_t) {
    if (std::this_thread::get_id() != ui) offThread = true;
    got.push_back({msg, w});
  });
  constexpr int kEach = 300;
  auto poster = [q = manager.Queue()](uint32_t msg) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(q->PostMessage(msg, static_cast<uintptr_t>(i), 0));
  };
  std::thread a(poster, 0x8064), b(poster, 0x8065);
  // The loop runs while the threads post.
  EXPECT_TRUE(loop.RunUntil([&] { return got.size() == 2 * kEach; }));
  a.join();
  b.join();
  EXPECT_FALSE(offThread);
  // Each thread's messages arrive in the order it posted them.
  uintptr_t next[2] = {0, 0};
  for (auto [msg, w] : got) {
    int k = msg == 0x8064 ? 0 : 1;
    EXPECT_EQ(w, next[k]);
    next[k] = w + 1;
  }
  EXPECT_EQ(next[0], static_cast<uintptr_t>(kEach));
  EXPECT_EQ(next[1], static_cast<uintptr_t>(kEach));
}

TEST(UiThreadTest, PostsAfterTheWindowIsGoneAreDropped) {
  UiLoop loop;
  std::atomic<int> ran{0};
  std::shared_ptr<CUiQueue> queue;
  {
    CPaintManagerUI manager;
    queue = manager.Queue();
    queue->SetMessageHandler([&](uint32_t, uintptr_t, intptr_t) { ++ran; });
    // Pending when the window goes: dropped too.
    queue->PostMessage(1, 0, 0);
    queue->Post([&] { ++ran; });
  }
  std::thread late([queue] {
    EXPECT_FALSE(queue->PostMessage(2, 0, 0));
    EXPECT_FALSE(queue->Post([] { ADD_FAILURE() << "ran after close"; }));
  });
  late.join();
  loop.RunFor(30);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(queue->IsClosed());
}

TEST(UiThreadTest, AMessageThatClosesTheWindowDropsTheRest) {
  UiLoop loop;
  auto manager = std::make_unique<CPaintManagerUI>();
  int ran = 0;
  manager->Queue()->SetMessageHandler([&](uint32_t msg, uintptr_t, intptr_t) {
    ++ran;
    if (msg == 0x81BC) manager.reset();  // the exit message destroys the window
  });
  std::shared_ptr<CUiQueue> q = manager->Queue();
  std::thread t([q] {
    q->PostMessage(0x8065, 0, 0);
    q->PostMessage(0x81BC, 0, 0);
    q->PostMessage(0x8066, 0, 0);
  });
  t.join();
  EXPECT_TRUE(loop.RunUntil([&] { return !manager; }));
  loop.RunFor(20);
  EXPECT_EQ(ran, 2);
}

TEST(UiThreadTest, APropertySetOnAnotherThreadIsReadAtOnceAndRedrawnOnTheUiThread) {
  UiLoop loop;
  CPaintManagerUI manager;
  auto root = std::make_unique<CContainerUI>();
  auto edit = std::make_unique<CEditUI>();
  edit->SetName("Edit_InstallFolder");
  CEditUI* field = edit.get();
  root->Add(std::move(edit));
  manager.AttachRoot(std::move(root));
  std::thread::id ui = std::this_thread::get_id();
  std::vector<std::string> nativeUpdates;
  bool offThread = false;
  manager.SetChangeHandler([&](CControlUI* c) {
    if (std::this_thread::get_id() != ui) offThread = true;
    nativeUpdates.push_back(static_cast<CEditUI*>(c)->GetText());
  });
  uint64_t redraws = manager.RedrawCount();

  std::string seenByWorker;
  std::thread config([&] {
    field->SetText("/opt/Tessaravine/");
    // A read on another thread right after the set sees it.
    seenByWorker = manager.Find<CEditUI>("Edit_InstallFolder")->GetText();
  });
  config.join();
  EXPECT_EQ(seenByWorker, "/opt/Tessaravine/");
  EXPECT_EQ(field->GetText(), "/opt/Tessaravine/");  // before the UI thread ran anything

  EXPECT_TRUE(loop.RunUntil([&] { return !nativeUpdates.empty() && manager.RedrawCount() > redraws; }));
  EXPECT_FALSE(offThread);
  EXPECT_EQ(nativeUpdates.back(), "/opt/Tessaravine/");

  // Many changes from two threads at once: each read sees a whole value.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) field->SetText(i % 2 ? "/opt/a/" : "/opt/bb/");
    stop = true;
  });
  std::thread reader([&] {
    while (!stop) {
      std::string t = field->GetText();
      EXPECT_TRUE(t == "/opt/a/" || t == "/opt/bb/" || t == "/opt/Tessaravine/") << t;
    }
  });
  loop.RunUntil([&] { return stop.load(); });
  writer.join();
  reader.join();
  loop.RunFor(20);
}

}  // namespace
}  // namespace qel::ui
