// The agent socket against real Unix sockets in a temporary home, with a
// scripted verifier and a fake desktop: which peer may ask what, what each
// command streams back, the refusals of "verify", and peers that misbehave.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/core/VeyraError.h"
#include "tests/sudo/AgentFakes.h"
#include "tests/support/FakeClock.h"

namespace {

using namespace std::chrono_literals;

// This is what RecordingPrompt records for the show call when the front application is named
// Terminal: the reason, then the text for a recognised face, then the text for approval, separated
// by bars.
const std::string kOwnPrompt = "show sudo in Terminal | Blink to approve | Approved";

class SocketServerTest : public AgentHome {
protected:
    // The server goes before the base fixture tears down the home, because running handlers still
    // use its socket and this fixture's fakes.
    void TearDown() override {
        stop();
        AgentHome::TearDown();
    }

    // A server for this test's fakes; "verify" is taken from `root`,
    // "enroll" and "test" from `own`. Replaces the one running.
    void serve(ScriptedFaces::Script script = {}, unsigned root = geteuid(), unsigned own = geteuid(),
               std::chrono::milliseconds requestTimeout = SocketServer::defaultRequestTimeout) {
        // Each serve gets new faces and prompt fakes, so their checks and calls count from zero.
        // Locked, workspace, processes, clock and the reached count carry over between serves in
        // one test.
        stop();
        faces = std::make_shared<ScriptedFaces>(std::move(script));
        prompt = std::make_shared<RecordingPrompt>();
        SocketServer::Setup setup;
        setup.socketPath = Store::socketPath();
        setup.faces = faces;
        setup.isLocked = [this] { return locked.load(); };
        setup.workspace = workspace;
        setup.processes = processes;
        setup.prompt = prompt;
        // Posts may still be queued when the test ends, so they hold their own count.
        setup.onSudoReached = [count = reached] { ++*count; };
        setup.ownUserId = own;
        setup.rootUserId = root;
        setup.clock = &clock;
        setup.requestTimeout = requestTimeout;
        server = SocketServer::make(std::move(setup));
        server->start();
    }

    // Lets every connection still being served finish, since handlers use
    // this fixture's fakes.
    void stop() {
        std::weak_ptr<SocketServer> gone = server;
        server.reset();
        // The weak pointer expires only once every other owner, such as a connection still being
        // handled, has let go. The main queue runs meanwhile so queued work can finish, for up to
        // 60 s.
        ASSERT_TRUE(Dispatch::runMain([&] { return gone.expired(); }, 60s));
    }

    std::string ask(const std::string& request) { return exchange(Store::socketPath(), request); }

    // Runs the main queue until `count` sudo-reached posts arrived.
    bool reachedBecomes(int count) {
        // Waiting stops at count or more, and then exactly count must have arrived, so an extra
        // post also fails.
        return Dispatch::runMain([&] { return reached->load() >= count; }, 20s) && reached->load() == count;
    }

    // Compares whole lines, so the expected message must match exactly, prefix included.
    bool logged(const std::string& message) {
        for (const std::string& line : logLines())
            if (line == message) return true;
        return false;
    }

    FakeClock clock;
    std::atomic<bool> locked = false;
    std::shared_ptr<std::atomic<int>> reached = std::make_shared<std::atomic<int>>(0);
    // The test process is the peer of every client it opens, and here also
    // the application in front.
    std::shared_ptr<FakeWorkspace> workspace = [] {
        auto w = std::make_shared<FakeWorkspace>();
        w->setFront(RunningApplication{getpid(), "Terminal"});
        return w;
    }();
    // Empty, so the walk from the peer ends at once and only the peer itself can match the front
    // application.
    std::shared_ptr<FakeProcessTree> processes = std::make_shared<FakeProcessTree>();
    std::shared_ptr<ScriptedFaces> faces;
    std::shared_ptr<RecordingPrompt> prompt;
    std::shared_ptr<SocketServer> server;
};

unsigned mode(const std::filesystem::path& path) {
    struct stat info {};
    // lstat looks at the socket itself rather than following a link. A result of 0 on failure
    // makes both the socket test and the permission checks fail.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST_F(SocketServerTest, StartMakesAPrivateFolderAndSocketReplacingAStaleFile) {
    serve();
    // Only the permission bits count: 0700 for the folder here, 0600 for the socket below.
    EXPECT_EQ(mode(Store::dir()) & 07777, 0700u);
    stop();

    std::filesystem::remove(Store::socketPath());
    // A plain file where the socket goes has to be removed and replaced by start.
    std::ofstream(Store::socketPath()) << "left over from a crash";
    serve();
    EXPECT_TRUE(S_ISSOCK(mode(Store::socketPath())));
    EXPECT_EQ(mode(Store::socketPath()) & 07777, 0600u);
    // The first 35 characters are test's opening line with its line feed, which shows the new
    // socket serves.
    EXPECT_EQ(ask("test\n").substr(0, 35), "Look at the camera and blink once.\n");

    // A second application start finds the first one's socket and takes over.
    serve();
    // Only the end of the reply is checked, since "test" streams its frames before the verdict.
    EXPECT_TRUE(ask("test\n").ends_with("OK\n"));
}

TEST_F(SocketServerTest, StartFailuresNameTheSocketAndTheReason) {
    std::filesystem::create_directories(home / "busy" / "agent.sock" / "inside");
    std::ofstream(home / "file") << "not a folder";
    // With home shorter than 120 characters, the path is home, a slash, 120 minus home's length of
    // 'a', then /agent.sock. That makes 132 characters, more than a Unix socket address holds.
    const std::filesystem::path tooLong = home / std::string(120 - home.native().size(), 'a') / "agent.sock";
    struct Case {
        std::filesystem::path socket;
        std::string description;
    };
    // Socket errors read "socket <path>: <system message>"; an error on the folder names only the
    // folder.
    const std::vector<Case> cases = {
        {tooLong, "socket " + tooLong.string() + ": File name too long"},
        // A folder that cannot be removed stays, and binding over it fails.
        {home / "busy" / "agent.sock",
         "socket " + (home / "busy" / "agent.sock").string() + ": Address already in use"},
        // The folder's own error comes first.
        {home / "file" / "agent.sock", (home / "file").string() + ": Not a directory"},
    };
    for (const Case& c : cases) {
        SocketServer::Setup setup;
        setup.socketPath = c.socket;
        auto server = SocketServer::make(std::move(setup));
        try {
            server->start();
            ADD_FAILURE() << c.socket << " started";
        } catch (const VeyraError& error) {
            // A start that did not throw is reported above; a thrown VeyraError must carry exactly
            // the expected text.
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

TEST_F(SocketServerTest, EachCommandIsTakenOnlyFromItsPeer) {
    const unsigned me = geteuid();
    // No peer here has this uid, so a command tied to it is refused.
    const unsigned other = me + 4242;
    struct Case {
        std::string request;
        unsigned root, own;
        std::string reply;  // the whole reply, or its last line when it streams
        // checks and enrolments are how many times the fake verifier was asked to check or to
        // enrol.
        int checks, enrolments;
    };
    // The cases show how a request is read. The command is the first word, matched with case, and
    // ended by a space or the line feed. Extra words after "test" are taken, while " verify",
    // "verifying", "VERIFY", a tab or an empty line are refused with no check.
    const std::vector<Case> cases = {
        {"verify sudo from bash\n", me, other, "OK\n", 1, 0},
        {"verify sudo from bash\n", other, me, "FAIL\n", 0, 0},
        {"enroll\n", me, other, "FAIL\n", 0, 0},
        {"test\n", me, other, "FAIL\n", 0, 0},
        {"enroll\n", other, me, "OK\n", 0, 1},
        {"test\n", other, me, "OK\n", 1, 0},
        {"hello\n", me, me, "FAIL\n", 0, 0},
        {"\n", me, me, "FAIL\n", 0, 0},
        {"VERIFY sudo from bash\n", me, me, "FAIL\n", 0, 0},
        {"verifying\n", me, me, "FAIL\n", 0, 0},
        {" verify\n", me, me, "FAIL\n", 0, 0},
        {"test\tnow\n", me, me, "FAIL\n", 0, 0},
        {"test extra words\n", other, me, "OK\n", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ScriptedFaces::Script script;
        // One view, so that an allowed enroll has something to save.
        script.views = std::vector<Embedding>{{1, 0}};
        serve(script, c.root, c.own);
        const std::string reply = ask(c.request);
        // Refusals and verify replies are compared whole. Enroll and test stream lines first, so
        // only their last line is compared.
        if (c.reply == "FAIL\n" || c.request.starts_with("verify")) {
            EXPECT_EQ(reply, c.reply);
        } else {
            EXPECT_TRUE(reply.ends_with("\n" + c.reply)) << reply;
        }
        EXPECT_EQ(faces->checks().size(), static_cast<std::size_t>(c.checks));
        EXPECT_EQ(faces->enrolments(), c.enrolments);
    }
}

TEST_F(SocketServerTest, VerifyShowsThePromptAndApprovesAMatchedBlink) {
    ScriptedFaces::Script script;
    // during runs inside the fake check, and the events it sends are what the prompt records.
    script.during = [this](const Verifier::Cancel& cancel, const Verifier::EventHandler& event, const auto&) {
        EXPECT_FALSE(cancel()) << "the starting application is still in front";
        event(Verifier::Event::firstFace);
        event(Verifier::Event::recognized);
        event(Verifier::Event::blinked);
    };
    serve(script);
    EXPECT_EQ(ask("verify sudo from bash\n"), "OK\n") << "nothing but the verdict: the module accepts only that";
    // The verify check is recorded with 6.0, where test's check is recorded with 10.0.
    EXPECT_EQ(faces->checks(), std::vector<double>{6.0});
    // firstFace leaves no prompt call; recognized and then the approval close the prompt with
    // success.
    EXPECT_EQ(prompt->calls(), (std::vector<std::string>{kOwnPrompt, "recognized", "hide success"}));
    // The log joins the text after "verify " with the prompt's reason.
    EXPECT_TRUE(logged("sudo from bash, sudo in Terminal: face verified")) << testing::PrintToString(logLines());
    EXPECT_TRUE(reachedBecomes(1));
}

TEST_F(SocketServerTest, VerifyRefusesWithoutAskingTheFaceWhenItShouldNotAsk) {
    struct Case {
        std::string name;
        bool locked;
        std::optional<RunningApplication> front;
        std::string log;
    };
    // In each case the server refuses before any face check or prompt, and says why in the log.
    // The front pid of the last case is far from this process's, and the process tree is empty, so
    // the walk from the peer cannot reach it.
    const std::vector<Case> cases = {
        {"screen locked", true, RunningApplication{getpid(), "Terminal"},
         "sudo from bash: screen is locked, left for your password"},
        {"nothing in front", false, std::nullopt,
         "sudo from bash: not started from the app in front, left for your password"},
        {"another application in front", false, RunningApplication{getpid() + 100000, "Editor"},
         "sudo from bash: not started from the app in front, left for your password"},
    };
    // The reached count is shared across serves, so each case expects one more post than the last.
    int posts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        locked = c.locked;
        workspace->setFront(c.front);
        serve();
        EXPECT_EQ(ask("verify sudo from bash\n"), "FAIL\n");
        EXPECT_TRUE(faces->checks().empty());
        EXPECT_TRUE(prompt->calls().empty());
        EXPECT_TRUE(logged(c.log)) << testing::PrintToString(logLines());
        EXPECT_TRUE(reachedBecomes(++posts)) << "posted whatever the outcome";
    }
}

TEST_F(SocketServerTest, VerifyIsRefusedWhenTheUserLeavesDuringOrRightAfterTheCheck) {
    struct Case {
        std::string name;
        std::function<void(FakeWorkspace&, std::atomic<bool>& locked)> leave;
        // afterTheLastPoll marks the case where the user leaves after cancel was last polled.
        bool afterTheLastPoll;
    };
    const std::vector<Case> cases = {
        {"switched to another application",
         [](auto& w, auto&) {
             w.setFront(RunningApplication{1234567, "Editor"});
         },
         false},
        {"no application in front", [](auto& w, auto&) { w.setFront(std::nullopt); }, false},
        {"screen locked", [](auto&, auto& l) { l = true; }, false},
        {"switched as the face matched",
         [](auto& w, auto&) {
             w.setFront(RunningApplication{1234567, "Editor"});
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        locked = false;
        workspace->setFront(RunningApplication{getpid(), "Terminal"});
        ScriptedFaces::Script script;
        // With honourCancel off, the fake's verdict is not cut short by the change. Only a look at
        // the front application after the check returns can then refuse it.
        script.honourCancel = !c.afterTheLastPoll;
        script.during = [this, &c](const Verifier::Cancel&, const Verifier::EventHandler& event, const auto&) {
            event(Verifier::Event::recognized);
            c.leave(*workspace, locked);
        };
        serve(script);
        EXPECT_EQ(ask("verify sudo from bash\n"), "FAIL\n");
        // The prompt saw the face recognised, then closed as failed.
        EXPECT_EQ(prompt->calls(), (std::vector<std::string>{kOwnPrompt, "recognized", "hide failed"}));
        EXPECT_TRUE(logged("sudo from bash, sudo in Terminal: face not verified"));
    }
}

TEST_F(SocketServerTest, VerifyNamesWhatItCanAndServesALineWithoutRestText) {
    // An empty application name makes the reason "sudo in the app in front".
    workspace->setFront(RunningApplication{getpid(), ""});
    ScriptedFaces::Script noFace;
    // No verdict means no face matched.
    noFace.verdict = std::nullopt;
    serve(noFace);
    // verify with nothing after it: the logged lines begin with an empty source, as the comma and
    // colon at their starts show.
    EXPECT_EQ(ask("verify\n"), "FAIL\n");
    EXPECT_EQ(prompt->calls(),
              (std::vector<std::string>{"show sudo in the app in front | Blink to approve | Approved", "hide failed"}));
    EXPECT_TRUE(logged(", sudo in the app in front: face not verified"));

    // Locked on the same server, the refusal's log line also has nothing before its colon.
    locked = true;
    EXPECT_EQ(ask("verify\n"), "FAIL\n");
    EXPECT_TRUE(logged(": screen is locked, left for your password"));
}

TEST_F(SocketServerTest, EnrollStreamsTheRingAndReplacesOnlyTheMainViews) {
    // Views, a look, and learned and confirmed lists are saved first, to see which of them enroll
    // keeps.
    Faces before;
    before.primary = {{0, 1}};
    before.alternate = {{0, 0, 1}};
    before.looks = std::vector<Look>{};
    before.looks->push_back(Look{Uuid::random(), "glasses", {{0.6f, 0.8f}}});
    before.learned = std::vector<Embedding>{{0.8f, 0.6f}};
    before.confirmed = std::vector<Embedding>{{0.6f, 0.8f}};
    // A false result from saveFaces is what the test needs in order to go on.
    ASSERT_FALSE(Store::saveFaces(before));

    ScriptedFaces::Script script;
    // Each tick list is streamed as its size out of 40: three entries give ring 3/40, six give
    // ring 6/40.
    script.ticks = {{39, 0, 1}, {39, 0, 1, 9, 10, 11}};
    script.views = std::vector<Embedding>{{1, 0}, {0.8f, 0.6f}};
    serve(script);
    EXPECT_EQ(ask("enroll\n"),
              "Look at the camera. Move your head slowly in a circle.\n"
              "ring 3/40\n"
              "ring 6/40\n"
              "OK\n");
    // The new views replace primary, and learned and confirmed are cleared. Alternate and the
    // glasses look stay as they were.
    Faces expected = before;
    expected.primary = *script.views;
    expected.learned.reset();
    expected.confirmed.reset();
    EXPECT_EQ(Store::loadFaces(), expected);
}

TEST_F(SocketServerTest, EnrollWithoutAFaceOrWithoutSavingFails) {
    Faces before;
    before.primary = {{0, 1}};
    before.looks = std::vector<Look>{};
    ASSERT_FALSE(Store::saveFaces(before));
    serve();
    // No views from the fake gives the hint line and FAIL, and the saved faces are untouched.
    EXPECT_EQ(ask("enroll\n"),
              "Look at the camera. Move your head slowly in a circle.\n"
              "No clear face found. Sit closer to the camera, in good light.\n"
              "FAIL\n");
    EXPECT_EQ(Store::loadFaces(), before);

    // A folder where the faces file goes: the views cannot be saved.
    std::filesystem::remove(Store::facesURL());
    // A non-empty folder at the faces path stops the save after a face was found.
    std::filesystem::create_directories(Store::facesURL() / "in the way");
    ScriptedFaces::Script script;
    script.views = std::vector<Embedding>{{1, 0}};
    serve(script);
    // After the opening line comes only the verdict; the reason goes to the log.
    EXPECT_EQ(ask("enroll\n"), "Look at the camera. Move your head slowly in a circle.\nFAIL\n");
    bool saidWhy = false;
    for (const std::string& line : logLines()) saidWhy |= line.starts_with("cannot save faces: ");
    EXPECT_TRUE(saidWhy);
}

TEST_F(SocketServerTest, TestStreamsEveryFrameAndItsVerdict) {
    struct Case {
        std::string name;
        std::optional<Embedding> verdict;
        bool frames;
        std::string reply;
    };
    // report takes a similarity, or none, and an eye openness. 0.45 is printed as a match and 0.44
    // is not. Three frames over the 2 s the fake clock advanced show as 2 fps.
    const std::string framesSeen =
        "eye openness 0.310  similarity -\n"
        "eye openness 0.280  similarity 0.45 (match)\n"
        "eye openness 0.305  similarity 0.44 (no match)\n"
        "3 face frames in 2.0 s (2 fps)\n";
    const std::vector<Case> cases = {
        {"passed", Embedding{1, 0}, true,
         "Look at the camera and blink once.\n" + framesSeen + "Passed: face matched and blink seen.\nOK\n"},
        {"failed", std::nullopt, true,
         "Look at the camera and blink once.\n" + framesSeen + "Failed: no matched blink in 10 seconds.\nFAIL\n"},
        {"no frames at all", std::nullopt, false,
         "Look at the camera and blink once.\n0 face frames in 0.0 s (0 fps)\n"
         "Failed: no matched blink in 10 seconds.\nFAIL\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFaces::Script script;
        script.verdict = c.verdict;
        script.during = [this, &c](const Verifier::Cancel& cancel, const auto&, const Verifier::Report& report) {
            // cancel may be empty for test, hence the check before calling it.
            EXPECT_FALSE(cancel && cancel()) << "a test is never cancelled";
            if (!c.frames) return;
            report(std::nullopt, 0.31f);
            clock.advance(1);
            report(0.45f, 0.28f);
            report(0.44f, 0.305f);
            clock.advance(1);
        };
        serve(script);
        EXPECT_EQ(ask("test\n"), c.reply);
        // Each case runs one check recorded with 10.0, the same figure as the 10 seconds in the
        // failure line.
        EXPECT_EQ(faces->checks(), std::vector<double>{10.0});
    }
}

TEST_F(SocketServerTest, MisbehavingPeersGetAnAnswerFromWhatTheySent) {
    locked = true;  // so that every "verify" ends at its first test, in the log
    serve();

    // Connects and never sends. It is answered only at the end, once its time is up.
    RawClient silent(Store::socketPath());
    ASSERT_TRUE(silent.connected());

    // "verify " and 293 x's make 300 bytes with no line feed. The server reads 256, so the log
    // keeps 256 − 7 = 249 x's before the colon.
    const std::string filler(293, 'x');
    EXPECT_EQ(ask("verify " + filler), "FAIL\n") << "served at 256 bytes, without a line feed";
    EXPECT_TRUE(logged(filler.substr(0, 249) + ": screen is locked, left for your password"));

    // Invalid UTF-8 in the text after verify is logged as U+FFFD, one per bad byte here, with the
    // ( kept.
    EXPECT_EQ(ask("verify \xff\xc3(\xed\xa0\x80\n"), "FAIL\n");
    EXPECT_TRUE(
        logged("\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD: screen is locked, left for your "
               "password"));
    // A bad byte before the command leaves no command at all.
    EXPECT_EQ(ask("\xfftest\n"), "FAIL\n");

    {
        RawClient cut(Store::socketPath());
        cut.send("verify sudo from zsh");
        ::shutdown(cut.fd(), SHUT_WR);
        // Half-closed without a line feed: what arrived is served as the whole request.
        EXPECT_EQ(cut.readAll(), "FAIL\n");
        EXPECT_TRUE(logged("sudo from zsh: screen is locked, left for your password"));
    }
    // One post for each of the three verify requests above.
    EXPECT_TRUE(reachedBecomes(3));

    EXPECT_EQ(silent.readAll(), "FAIL\n") << "answered once its time is up";
}

TEST_F(SocketServerTest, AClientThatGoesAwayDoesNotStopTheServer) {
    ScriptedFaces::Script script;
    std::atomic<int> reports = 0;
    // Many report lines with nobody reading them; the server must still finish the handler and go
    // on serving.
    script.during = [&](const auto&, const auto&, const Verifier::Report& report) {
        // Enough lines to fill any socket buffer once the reader is gone.
        for (int i = 0; i < 20000; ++i) report(0.9f, 0.3f);
        ++reports;
    };
    serve(script);
    {
        // Sends a test and closes at once, before any reply is read.
        RawClient early(Store::socketPath());
        early.send("test\n");
    }
    // Waits until the abandoned handler has run its script through, then checks that a new request
    // is still answered.
    ASSERT_TRUE(Dispatch::runMain([&] { return reports == 1; }, 60s));
    EXPECT_TRUE(ask("test\n").ends_with("Passed: face matched and blink seen.\nOK\n"));
}

TEST_F(SocketServerTest, HangingClientsDoNotHoldUpOtherRequests) {
    // Time-outs far beyond the test, so that an answer that waited for them
    // would come after theirs.
    serve({}, geteuid(), geteuid(), 600s);
    // Twelve clients that never finish a line. Every third one, four in all, sends 100 bytes
    // without a line feed.
    std::vector<std::unique_ptr<RawClient>> hanging;
    for (int i = 0; i < 12; ++i) {
        hanging.push_back(std::make_unique<RawClient>(Store::socketPath()));
        if (i % 3 == 0) hanging.back()->send(std::string(100, 'v'));
    }
    std::vector<std::thread> many;
    std::atomic<int> answered = 0;
    // Thirty test requests at once must all be answered while the hanging clients still hold their
    // connections.
    for (int i = 0; i < 30; ++i)
        many.emplace_back([&] {
            if (exchange(Store::socketPath(), "test\n").ends_with("\nOK\n")) ++answered;
        });
    for (std::thread& t : many) t.join();
    EXPECT_EQ(answered, 30);
    // readNow gives back what is there without waiting, so nothing means they are still
    // unanswered.
    for (const auto& client : hanging) EXPECT_EQ(client->readNow(), "") << "still waiting for their line";
    hanging.clear();
}

TEST_F(SocketServerTest, ATricklingClientHasTheSameTimeForItsWholeLine) {
    serve();
    RawClient slow(Store::socketPath());
    std::size_t sent = 0;
    std::string reply;
    // A byte every 50 ms never lets a single read wait 2 s; only a bound on
    // the whole line ends this before 256 bytes have come.
    while (reply.empty() && sent < 400) {
        slow.send("t");
        ++sent;
        std::this_thread::sleep_for(50ms);
        // Takes only what has arrived, so the loop keeps sending until the server answers.
        reply = slow.readNow();
    }
    EXPECT_EQ(reply, "FAIL\n");
    // Fewer bytes than the limit were sent, so it was time, not size, that ended the request.
    EXPECT_LT(sent, SocketServer::maxRequestBytes);
}

// A real peer of another user: the kernel's word for who connected decides.
TEST_F(SocketServerTest, APeerOfAnotherUserIsRefusedOrKeptOut) {
    // setuid in the child needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // Both root and own are uid 0 here, so a peer of another user has no command it may send.
    serve({}, 0, 0);
    const auto askAs = [&](unsigned uid, const std::string& request) {
        // Everything the child needs is made before the fork: after it, only
        // system calls are safe in a process with other threads.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        Store::socketPath().native().copy(address.sun_path, sizeof address.sun_path - 1);
        // The pipe carries the child's reply, or "cannot connect", back to the parent.
        int result[2];
        EXPECT_EQ(::pipe(result), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(result[0]);
            // 14 is the length of the "cannot connect" text, which is sent when setuid or connect
            // fails.
            char reply[64] = "cannot connect";
            std::size_t length = 14;
            if (::setuid(uid) == 0) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    [[maybe_unused]] auto sent = ::write(fd, request.data(), request.size());
                    length = 0;
                    // Reads until the server closes, leaving one byte of the 64 unused.
                    for (ssize_t n; (n = ::read(fd, reply + length, sizeof reply - 1 - length)) > 0;)
                        length += static_cast<std::size_t>(n);
                }
            }
            [[maybe_unused]] auto told = ::write(result[1], reply, length);
            ::_exit(0);
        }
        ::close(result[1]);
        std::string reply;
        char chunk[64];
        // Reads until the child's end of the pipe closes, which happens when it exits.
        for (ssize_t n; (n = ::read(result[0], chunk, sizeof chunk)) > 0;)
            reply.append(chunk, static_cast<std::size_t>(n));
        ::close(result[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return reply;
    };

    // With the private folder and the 0600 socket, uid 65534 cannot even connect.
    EXPECT_EQ(askAs(65534, "verify sudo from bash\n"), "cannot connect") << "the socket is the owner's only";

    // Opening home, every folder from Store::dir up to it, and the socket lets the other user
    // connect. The refusals below then come from the peer's identity as the kernel gives it.
    std::filesystem::permissions(home, std::filesystem::perms::all);
    for (auto folder = Store::dir(); folder != home; folder = folder.parent_path())
        std::filesystem::permissions(folder, std::filesystem::perms::all);
    std::filesystem::permissions(Store::socketPath(), std::filesystem::perms::all);
    EXPECT_EQ(askAs(65534, "verify sudo from bash\n"), "FAIL\n");
    EXPECT_EQ(askAs(65534, "test\n"), "FAIL\n");
    // Refused before any face check or prompt.
    EXPECT_TRUE(faces->checks().empty());
    EXPECT_TRUE(prompt->calls().empty());
}

}  // namespace
