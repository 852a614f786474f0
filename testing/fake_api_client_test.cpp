/*
 * Checks the in-memory API client against the behaviour of a Kubernetes API server, then the
 * object builders that the tests use. The fixture gives each test a fresh client on a fake clock,
 * so a test moves timestamps and watch time-outs itself with `advance()`. The tests work from two
 * sides: calls through the ApiClient methods, which pass the reactors and land in the action log,
 * and server-side writes through `seed`, `modify` and `forceDelete`, which do neither. Many checks
 * rest on the single resourceVersion counter shared by all resources: a test reads it at a chosen
 * moment and later watches from that point or compares against it.
 */
#include "testing/fake_api_client.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/format.h"
#include "testing/builders.h"
#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace ds::testing {
namespace {

using kube::as;
using kube::kEvents;
using kube::kPersistentVolumeClaims;
using kube::kPersistentVolumes;
using kube::kPods;
using kube::kStorageClasses;
using kube::WatchEvent;
using Type = kube::WatchEvent::Type;

// List options with some fields set.
template <class F>
kube::ListOptions opts(F&& set) {
  // Starts from the defaults, so a test's lambda names only the fields its case depends on.
  kube::ListOptions o;
  set(o);
  return o;
}

class FakeApiClientTest : public ::testing::Test {
 protected:
  // Reads the next event, which must be there already.
  static WatchEvent nextEvent(kube::WatchStream& w) {
    // The result has three outcomes: an error, ok without a value when the stream has ended, and
    // ok with an event. The first two fail the test here.
    auto r = w.next();
    EXPECT_TRUE(r.ok()) << r.error().message();
    // ASSERT_* needs a function returning void, so the failure is recorded by hand and a kError
    // event is returned. The caller goes on with a valid event that carries an error and a null
    // object.
    if (!r.ok() || !*r) {
      ADD_FAILURE() << "the stream ended";
      return WatchEvent{Type::kError, nullptr, {}, newError("ended")};
    }
    // The first `*` opens the Result, the second the optional inside it; the event is moved out
    // because `r` is about to go away.
    return std::move(**r);
  }
  // Gives an event as its type and object key, so one string comparison checks both. The key of a
  // namespaced object has the namespace in front ("DELETED ns/p"), that of a cluster-scoped one is
  // the bare name ("ADDED pv-b").
  static std::string describe(const WatchEvent& e) {
    // Indexed by the enum's value, so the order must match the declaration of WatchEvent::Type. A
    // new event type needs an entry here, or the lookup reads past the array.
    static const char* names[] = {"ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR"};
    std::string s = names[static_cast<int>(e.type)];
    if (e.object) s += " " + kube::objectKey(*e.object);
    return s;
  }
  // Returns null when the watch could not be opened. The options other than the resourceVersion
  // keep their defaults, and the bookmark check relies on those defaults letting bookmarks
  // through.
  std::unique_ptr<kube::WatchStream> openWatch(const kube::Resource& res, std::string rv,
                                               std::string ns = "") {
    kube::ListOptions opts;
    opts.resourceVersion = std::move(rv);
    auto w = api.watch(ctx, res, ns, opts);
    EXPECT_TRUE(w.ok()) << w.error().message();
    return w.ok() ? std::move(*w) : nullptr;
  }

  // Must stay declared before `api`: the client keeps a reference to the clock, and members are
  // destroyed in reverse order, so the clock outlives the client.
  FakeClock clock;
  FakeApiClient api{clock};
  Context ctx = Context::background();
};

TEST_F(FakeApiClientTest, CreateFillsServerFieldsAndGeneratesNames) {
  // The builder gets an empty name, so the server has to make one from generateName. The phase
  // Running is set on purpose to show that create does not take it over.
  auto pod =
      PodBuilder("kube-system", "").generateName("dirsmith-node-a-").phase("Running").build();
  auto created = api.create(ctx, kPods, "kube-system", *pod, {.strictFieldValidation = true});
  ASSERT_TRUE(created.ok()) << created.error().message();
  const kube::ObjectMeta& m = (*created)->metadata;
  // Stops the test on a wrong length, since `substr(16)` below relies on the prefix being there:
  // "dirsmith-node-a-" has 16 characters, and what follows are the 5 random ones.
  ASSERT_EQ(m.name.size(), std::string("dirsmith-node-a-").size() + 5);
  EXPECT_TRUE(m.name.starts_with("dirsmith-node-a-"));
  for (char c : m.name.substr(16)) {
    // The alphabet Kubernetes uses for generated names: no vowels and no 0, 1 or 3, which keeps
    // words from forming by chance.
    EXPECT_NE(std::string_view("bcdfghjklmnpqrstvwxz2456789").find(c), std::string_view::npos)
        << m.name;
  }
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(m.uid.size(), 36u);
  // An exact comparison works because the fake clock has not been advanced since the create.
  EXPECT_EQ(m.creationTimestamp, kube::formatTime(clock.now()));
  // The create was the last write, so the object's version is also the latest one handed out.
  EXPECT_EQ(m.resourceVersion, api.resourceVersion());
  EXPECT_EQ((*created)->toJson()["kind"], "Pod");
  // The stored object is a decoded copy, as read from a server, not the object sent.
  EXPECT_NE(static_cast<const void*>(created->get()), static_cast<const void*>(pod.get()));
  EXPECT_EQ(as<kube::Pod>(*created)->status.phase, "Pending");  // status is the server's

  auto got = api.get(ctx, kPods, "kube-system", m.name);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, *created);  // the same shared immutable object

  const auto creates = api.actions("create", kPods);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_TRUE(creates[0].createOptions.strictFieldValidation);
  EXPECT_EQ(creates[0].namespace_, "kube-system");
  // The log holds the body as it was sent, so it shows the generateName and not the name the
  // server made from it.
  EXPECT_EQ(creates[0].object->metadata.generateName, "dirsmith-node-a-");
}

TEST_F(FakeApiClientTest, StatusErrorsCarryTheServersTexts) {
  // Two rows need pv-1 in the store: "create existing" collides with it and "stale update" finds
  // it under another version. The storage class makes the lookup of "y" miss in a collection that
  // is not empty.
  api.seed(*VolumeBuilder("pv-1").build());
  api.seed(*StorageClassBuilder("local", "p").build());
  // `call` is a function so that the request runs in the loop below, next to its checks, and not
  // while the table is built. Each row ends in an error and leaves the store as it was, so the
  // rows do not depend on their order.
  struct Case {
    std::string name;
    std::function<Error()> call;
    int code;
    std::string reason;
    std::string message;
  };
  // The messages name a resource of the core group by its plural alone ("pods") and others with
  // their API group ("storageclasses.storage.k8s.io"). "Invalid" messages start with the kind
  // instead ("Pod").
  const Case cases[] = {
      {"get missing pod", [&] { return api.get(ctx, kPods, "ns", "x").error(); }, 404, "NotFound",
       R"(pods "x" not found)"},
      {"get missing class", [&] { return api.get(ctx, kStorageClasses, "", "y").error(); }, 404,
       "NotFound", R"(storageclasses.storage.k8s.io "y" not found)"},
      {"delete missing", [&] { return api.remove(ctx, kPersistentVolumes, "", "nope"); }, 404,
       "NotFound", R"(persistentvolumes "nope" not found)"},
      {"create existing",
       [&] {
         return api.create(ctx, kPersistentVolumes, "", *VolumeBuilder("pv-1").build()).error();
       },
       409, "AlreadyExists", R"(persistentvolumes "pv-1" already exists)"},
      {"stale update",
       [&] {
         return api
             .update(ctx, kPersistentVolumes, "",
                     *VolumeBuilder("pv-1").resourceVersion("0").build())
             .error();
       },
       409, "Conflict",
       R"(Operation cannot be fulfilled on persistentvolumes "pv-1": the object has been modified; please apply your changes to the latest version and try again)"},
      {"update missing",
       [&] {
         return api.update(ctx, kPersistentVolumes, "", *VolumeBuilder("pv-2").build()).error();
       },
       404, "NotFound", R"(persistentvolumes "pv-2" not found)"},
      {"wrong kind",
       [&] { return api.create(ctx, kPods, "ns", *VolumeBuilder("pv-3").build()).error(); }, 400,
       "BadRequest",
       R"(the kind of the object ("PersistentVolume") does not match the kind of the endpoint (Pod))"},
      {"no name",
       [&] { return api.create(ctx, kPods, "ns", *PodBuilder("ns", "").build()).error(); }, 422,
       "Invalid",
       R"(Pod "" is invalid: metadata.name: Required value: name or generateName is required)"},
      {"bad selector",
       [&] {
         return api.list(ctx, kPods, "", opts([](auto& o) { o.fieldSelector = "spec.foo=1"; }))
             .error();
       },
       400, "BadRequest", "field label not supported: spec.foo"},
  };
  for (const Case& c : cases) {
    Error e = c.call();
    const auto* s = findError<kube::StatusError>(e);
    // A failed call that carries no StatusError gives null here, so the test must stop before the
    // dereferences below.
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->code(), c.code) << c.name;
    EXPECT_EQ(s->reason(), c.reason) << c.name;
    EXPECT_EQ(s->message(), c.message) << c.name;
  }
}

TEST_F(FakeApiClientTest, UpdateDetectsConflictsAndKeepsNoOps) {
  auto first = api.create(ctx, kPersistentVolumeClaims, "team-a",
                          *ClaimBuilder("team-a", "data").storageClass("local").build());
  ASSERT_TRUE(first.ok());
  auto mine = as<kube::PersistentVolumeClaim>(*first);

  // Someone else binds the claim; our copy is now stale.
  auto theirs = api.modify<kube::PersistentVolumeClaim>(
      "team-a", "data", [](kube::PersistentVolumeClaim& c) { c.spec.volumeName = "pv-1"; });
  ASSERT_TRUE(theirs.ok());
  EXPECT_NE((*theirs)->metadata.resourceVersion, mine->metadata.resourceVersion);
  EXPECT_TRUE(api.actions().size() == 1u);  // server-side writes are not calls

  // Stored objects are shared and const, so an edit goes to a clone. The clone keeps the
  // resourceVersion it was read with, which is what makes the update below a conflict.
  auto edit = std::static_pointer_cast<kube::PersistentVolumeClaim>(mine->clone());
  edit->metadata.annotations.set("a", "b");
  auto stale = api.update(ctx, kPersistentVolumeClaims, "team-a", *edit);
  EXPECT_TRUE(kube::isConflict(stale.error()));

  // Read again, edit, write: accepted, with unknown and typed fields from the latest version.
  auto latest = std::static_pointer_cast<kube::PersistentVolumeClaim>((*theirs)->clone());
  // Starting from `theirs` brings the current resourceVersion along, and also the volumeName the
  // other writer set. An update replaces the object, so a clone of `mine` would have lost that
  // binding.
  latest->metadata.annotations.set("a", "b");
  auto ok = api.update(ctx, kPersistentVolumeClaims, "team-a", *latest);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  auto stored = as<kube::PersistentVolumeClaim>(*ok);
  EXPECT_EQ(stored->spec.volumeName, "pv-1");
  EXPECT_EQ(stored->metadata.annotations.get("a"), "b");
  EXPECT_EQ(stored->metadata.uid, mine->metadata.uid);

  // Writing the same thing again changes nothing, not even the resourceVersion.
  const std::string rv = api.resourceVersion();
  // `stored` already carries the latest version, so this passes the conflict check and reaches the
  // comparison with the stored content. As nothing differs, the same shared object comes back and
  // the counter stands still.
  auto same = api.update(ctx, kPersistentVolumeClaims, "team-a", *stored);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, stored);
  EXPECT_EQ(api.resourceVersion(), rv);
}

TEST_F(FakeApiClientTest, ListPagesOverAConsistentSnapshot) {
  // Five volumes at two per page give pages of 2, 2 and 1, so the loop below runs twice after the
  // first page.
  for (int i = 0; i < 5; ++i) api.seed(*VolumeBuilder(format("pv-%d", i)).build());
  api.seed(*ClaimBuilder("ns", "other").build());  // another resource, not listed

  auto page1 = api.list(ctx, kPersistentVolumes, "", opts([](auto& o) { o.limit = 2; }));
  ASSERT_TRUE(page1.ok());
  ASSERT_EQ(page1->items.size(), 2u);
  EXPECT_FALSE(page1->continueToken.empty());
  const std::string listRv = page1->resourceVersion;

  // Changes after the first page do not show in the later pages.
  ASSERT_FALSE(api.forceDelete(kPersistentVolumes, "", "pv-3"));
  // Both changes fall into pages not read yet: without the snapshot, pv-3 would be missing from
  // the second page and pv-9 would turn up at the end, since it sorts after pv-4.
  api.seed(*VolumeBuilder("pv-9").build());

  std::vector<std::string> names;
  for (const auto& o : page1->items) names.push_back(o->metadata.name);
  std::string token = page1->continueToken;
  // An empty token marks the last page. Each page hands out the token for the next one, so it has
  // to be read again every time round.
  while (!token.empty()) {
    auto page = api.list(ctx, kPersistentVolumes, "",
                         opts([&](auto& o) { o.continueToken = token, o.limit = 2; }));
    ASSERT_TRUE(page.ok()) << page.error().message();
    // Later pages report the version of the snapshot, not of the moment they were fetched. A
    // client that starts a watch from it therefore also sees the changes made while it was paging.
    EXPECT_EQ(page->resourceVersion, listRv);
    EXPECT_LE(page->items.size(), 2u);
    for (const auto& o : page->items) names.push_back(o->metadata.name);
    token = page->continueToken;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"pv-0", "pv-1", "pv-2", "pv-3", "pv-4"}));

  auto all = api.list(ctx, kPersistentVolumes, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->items.size(), 5u);  // pv-3 gone, pv-9 new
  EXPECT_TRUE(all->continueToken.empty());
  EXPECT_EQ(all->resourceVersion, api.resourceVersion());

  // A continuation older than the compaction point is gone.
  api.compact();
  // The token belongs to the version of the first page. The delete and the seed moved the counter
  // past it and `compact()` dropped the history up to now, so the snapshot can no longer be
  // rebuilt.
  auto expired = api.list(ctx, kPersistentVolumes, "",
                          opts([&](auto& o) { o.continueToken = page1->continueToken; }));
  EXPECT_TRUE(kube::isGone(expired.error()));
}

TEST_F(FakeApiClientTest, ListFiltersNamespaceAndLabels) {
  api.seed(*ClaimBuilder("a", "c1").label("app", "db").build());
  api.seed(*ClaimBuilder("a", "c2").label("app", "web").build());
  api.seed(*ClaimBuilder("b", "c3").label("app", "db").build());
  api.seed(*ClaimBuilder("b", "c4").build());
  struct Case {
    std::string ns, labels, fields;
    std::vector<std::string> want;
  };
  // Two rows are easy to misread. "app!=db" also selects b/c4, which has no such label at all. In
  // "app in (web, db),app notin (web)" only the comma outside the parentheses separates
  // requirements, and both must hold: the first picks c1, c2 and c3, the second drops c2.
  const Case cases[] = {
      {"", "", "", {"a/c1", "a/c2", "b/c3", "b/c4"}},
      {"a", "", "", {"a/c1", "a/c2"}},
      {"", "app=db", "", {"a/c1", "b/c3"}},
      {"", "app==db", "", {"a/c1", "b/c3"}},
      {"", "app!=db", "", {"a/c2", "b/c4"}},
      {"", "app", "", {"a/c1", "a/c2", "b/c3"}},
      {"", "!app", "", {"b/c4"}},
      {"", "app in (web, db),app notin (web)", "", {"a/c1", "b/c3"}},
      {"b", "app=db", "", {"b/c3"}},
      {"", "", "metadata.name=c2", {"a/c2"}},
      {"", "", "metadata.namespace!=a", {"b/c3", "b/c4"}},
  };
  for (const Case& c : cases) {
    auto r =
        api.list(ctx, kPersistentVolumeClaims, c.ns,
                 opts([&](auto& o) { o.labelSelector = c.labels, o.fieldSelector = c.fields; }));
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> got;
    for (const auto& o : r->items) got.push_back(kube::objectKey(*o));
    EXPECT_EQ(got, c.want) << c.ns << " " << c.labels << " " << c.fields;
  }
}

TEST_F(FakeApiClientTest, WatchReplaysChangesAfterTheResourceVersion) {
  api.seed(*VolumeBuilder("pv-a").build());
  // Taken between the two volumes, so a watch from here replays pv-b but not pv-a. The claim
  // seeded afterwards moves the counter too, yet must not appear in a watch of volumes.
  const std::string afterA = api.resourceVersion();
  api.seed(*VolumeBuilder("pv-b").build());
  api.seed(*ClaimBuilder("ns", "c").build());  // another resource

  auto w = openWatch(kPersistentVolumes, afterA);
  ASSERT_TRUE(w);
  WatchEvent e = nextEvent(*w);
  EXPECT_EQ(describe(e), "ADDED pv-b");

  ASSERT_TRUE(api.modify<kube::PersistentVolume>(
                     "", "pv-a", [](kube::PersistentVolume& v) { v.status.phase = "Released"; })
                  .ok());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(api.forceDelete(kPersistentVolumes, "", "pv-b"));
  e = nextEvent(*w);
  EXPECT_EQ(describe(e), "MODIFIED pv-a");
  EXPECT_EQ(as<kube::PersistentVolume>(e.object)->status.phase, "Released");
  EXPECT_EQ(e.resourceVersion, e.object->metadata.resourceVersion);
  e = nextEvent(*w);
  EXPECT_EQ(describe(e), "DELETED pv-b");
  // A deletion takes a resourceVersion of its own. It was the last write, so the event carries the
  // latest version, and a client resuming from there does not see the deletion again.
  EXPECT_EQ(e.resourceVersion, api.resourceVersion());

  // From "" a watch starts with the current objects.
  auto fresh = openWatch(kPersistentVolumes, "");
  // pv-b has been deleted by now, so the start set is pv-a alone and the bookmark is the very next
  // event.
  EXPECT_EQ(describe(nextEvent(*fresh)), "ADDED pv-a");
  api.sendBookmark(kPersistentVolumes);
  e = nextEvent(*fresh);
  EXPECT_EQ(e.type, Type::kBookmark);
  EXPECT_EQ(e.resourceVersion, api.resourceVersion());
}

TEST_F(FakeApiClientTest, WatchedSelectionChangesAppearAsAddsAndDeletes) {
  api.seed(*PodBuilder("ns", "p").label("role", "helper").build());
  // The event type depends on whether the object matched the selector before and after a change.
  // Matched then not is DELETED, not then matched is ADDED, matched both times is MODIFIED, and
  // neither sends nothing. The watch starts at the current version, so the seeded pod itself is
  // not replayed.
  auto w = api.watch(ctx, kPods, "ns", opts([&](auto& o) {
                       o.labelSelector = "role=helper", o.resourceVersion = api.resourceVersion();
                     }));
  ASSERT_TRUE(w.ok());
  auto relabel = [&](std::string role) {
    ASSERT_TRUE(
        api.modify<kube::Pod>("ns", "p", [&](kube::Pod& p) { p.metadata.labels.set("role", role); })
            .ok());
  };
  relabel("other");
  relabel("other2");  // unseen: neither state matches
  relabel("helper");
  ASSERT_TRUE(
      api.modify<kube::Pod>("ns", "p", [](kube::Pod& p) { p.status.phase = "Running"; }).ok());
  // Four changes give three events: helper to other, other2 to helper, then the phase change while
  // the label matches.
  EXPECT_EQ(describe(nextEvent(**w)), "DELETED ns/p");
  EXPECT_EQ(describe(nextEvent(**w)), "ADDED ns/p");
  EXPECT_EQ(describe(nextEvent(**w)), "MODIFIED ns/p");
}

TEST_F(FakeApiClientTest, CompactedResourceVersionIsGone) {
  api.seed(*VolumeBuilder("pv-a").build());
  // The version before pv-b was added. A watch from here would need that change, which `compact()`
  // is about to drop.
  const std::string old = api.resourceVersion();
  api.seed(*VolumeBuilder("pv-b").build());
  api.compact();

  // As the watch cache does: the watch opens and its one event is a 410 ERROR.
  auto w = openWatch(kPersistentVolumes, old);
  WatchEvent e = nextEvent(*w);
  EXPECT_EQ(e.type, Type::kError);
  EXPECT_TRUE(kube::isGone(e.error));
  EXPECT_NE(e.error.message().find("too old resource version: " + old), std::string::npos);
  // The ERROR event is the last one. After it the stream ends in the ordinary way, as an ok result
  // without an event, so a reader has to take the 410 from the event itself.
  auto end = w->next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());

  api.setExpiredWatchFailsAtOnce(true);
  auto failed =
      api.watch(ctx, kPersistentVolumes, "", opts([&](auto& o) { o.resourceVersion = old; }));
  EXPECT_TRUE(kube::isGone(failed.error()));

  // From the compaction point on, nothing is missing.
  auto current = openWatch(kPersistentVolumes, api.resourceVersion());
  ASSERT_TRUE(current);
  api.seed(*VolumeBuilder("pv-c").build());
  EXPECT_EQ(describe(nextEvent(*current)), "ADDED pv-c");
}

TEST_F(FakeApiClientTest, WatchesEndBreakAndTimeOut) {
  // The store is still empty, so watches from "" have no synthetic ADDED events to deliver. `b`
  // and `c` are never read but must stay in scope, because a destroyed stream does not count as
  // open; with `timed` they make four.
  auto a = openWatch(kPersistentVolumes, "");
  auto b = openWatch(kPersistentVolumes, "");
  auto c = openWatch(kPersistentVolumes, "");
  auto timed =
      api.watch(ctx, kPersistentVolumes, "", opts([](auto& o) { o.timeoutSeconds = 300; }));
  ASSERT_TRUE(timed.ok());
  EXPECT_EQ(api.openWatches(kPersistentVolumes), 4u);

  api.seed(*VolumeBuilder("pv-a").build());
  // Ending differs from breaking: the count drops to 0 at once, while pv-a, queued before the end,
  // can still be read.
  api.endWatches(kPersistentVolumes);
  EXPECT_EQ(api.openWatches(kPersistentVolumes), 0u);
  EXPECT_EQ(describe(nextEvent(*a)), "ADDED pv-a");  // queued events still arrive
  auto ended = a->next();
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->has_value());

  auto d = openWatch(kPersistentVolumes, api.resourceVersion());
  // Only `d` is affected, as the earlier watches have ended. Its reader gets an error result, not
  // an ERROR event, like a dropped connection.
  api.breakWatches(kPersistentVolumes, newError("connection reset by peer"));
  auto broken = d->next();
  EXPECT_EQ(broken.error().message(), "connection reset by peer");

  auto e = openWatch(kPersistentVolumes, api.resourceVersion());
  api.sendWatchError(kPersistentVolumes, kube::makeStatusError(410, "Gone", "too old"));
  EXPECT_TRUE(kube::isGone(nextEvent(*e).error));

  // Has no time-out, so it stays open while the clock passes 300 seconds and shows that only the
  // watch with a limit is ended.
  auto t = openWatch(kPersistentVolumes, api.resourceVersion());
  auto timedOut = api.watch(ctx, kPersistentVolumes, "", opts([&](auto& o) {
                              o.resourceVersion = api.resourceVersion(), o.timeoutSeconds = 300;
                            }));
  ASSERT_TRUE(timedOut.ok());
  clock.advance(std::chrono::seconds(299));
  // These two are `t` and `timedOut`; the others were ended, broken or closed by the ERROR event.
  // At 299 of 300 seconds the limit is not reached; one second more makes it exactly 300 and ends
  // the watch.
  EXPECT_EQ(api.openWatches(kPersistentVolumes), 2u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(api.openWatches(kPersistentVolumes), 1u);
  // A time-out looks like a normal end of the stream, not an error, so a reader just opens a new
  // watch.
  auto r = (*timedOut)->next();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  t.reset();  // a destroyed stream is no longer open
  EXPECT_EQ(api.openWatches(kPersistentVolumes), 0u);
  (void)b;
  (void)c;
}

TEST_F(FakeApiClientTest, BlockedNextReturnsWhenTheContextEnds) {
  // A child context, so that cancelling it ends this watch and leaves the fixture's `ctx` usable.
  auto [wctx, cancel] = withCancel(ctx);
  auto w = api.watch(wctx, kPersistentVolumes, "", {});
  ASSERT_TRUE(w.ok());
  // Holds the cancel back until the first event has been read. Without it the cancel could
  // overtake the event, and the first next() would fail instead of the second.
  std::promise<void> gotFirst;
  std::thread consumer([&] {
    auto first = (*w)->next();
    EXPECT_TRUE(first.ok() && first->has_value());
    gotFirst.set_value();
    auto second = (*w)->next();  // blocks until the cancel
    // Unlike an ended or timed-out watch, a cancelled one gives an error, so the reader can tell
    // that it should stop and not reconnect.
    EXPECT_TRUE(isError(second.error(), canceledError())) << second.error().message();
  });
  api.seed(*VolumeBuilder("pv-a").build());
  auto got = gotFirst.get_future();
  ds::testing::resultWithin(got, "the watch's first event");
  cancel();
  consumer.join();
  // A cancelled context stops calls before they reach the server.
  EXPECT_TRUE(isError(api.get(wctx, kPods, "ns", "x").error(), canceledError()));
  EXPECT_TRUE(api.actions("get", kPods).empty());
}

TEST_F(FakeApiClientTest, ReactorsInjectFailuresAndAnswers) {
  const Error boom = kube::makeStatusError(500, "InternalError", "boom");
  // Two failures are queued, so of the three creates below the first two return `boom` and the
  // third reaches the store.
  api.failNext("create", kPersistentVolumes, boom, 2);
  auto pv = VolumeBuilder("pv-1").build();
  EXPECT_EQ(api.create(ctx, kPersistentVolumes, "", *pv).error(), boom);
  EXPECT_EQ(api.create(ctx, kPersistentVolumes, "", *pv).error(), boom);
  EXPECT_EQ(api.find(kPersistentVolumes, "", "pv-1"), nullptr);
  ASSERT_TRUE(api.create(ctx, kPersistentVolumes, "", *pv).ok());
  EXPECT_EQ(api.actions("create", kPersistentVolumes).size(), 3u);  // failed calls are logged

  // A reactor may answer in place of the store, or pass.
  auto fakeNode = NodeBuilder("node-a").label("zone", "z1").build();
  int seen = 0;
  api.prependReactor("get", "nodes",
                     [&](const ApiAction& a) -> std::optional<Result<kube::ObjectPtr>> {
                       ++seen;
                       if (a.name != "node-a") return std::nullopt;
                       return Result<kube::ObjectPtr>(fakeNode);
                     });
  auto node = api.get(ctx, kube::kNodes, "", "node-a");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ((*node)->metadata.labels.get("zone"), "z1");
  EXPECT_TRUE(kube::isNotFound(api.get(ctx, kube::kNodes, "", "node-b").error()));
  EXPECT_EQ(seen, 2);

  // Deletion: an ok answer skips the store; an error fails; options are recorded.
  api.prependReactor("delete", "*",
                     [&](const ApiAction& a) -> std::optional<Result<kube::ObjectPtr>> {
                       // The ok result holding a null pointer is an answer, "deleted", whereas
                       // nullopt means "no opinion, ask the store". The type is spelled out to
                       // keep the two apart.
                       if (a.name == "pv-1") return Result<kube::ObjectPtr>(kube::ObjectPtr());
                       return std::nullopt;
                     });
  EXPECT_FALSE(api.remove(ctx, kPersistentVolumes, "", "pv-1", {.gracePeriodSeconds = 0}));
  // The caller was told that the delete succeeded, yet the object is still stored: the reactor's
  // answer replaced the store's work, while the call and its options were logged.
  EXPECT_NE(api.find(kPersistentVolumes, "", "pv-1"), nullptr);
  const auto deletes = api.actions("delete", kPersistentVolumes);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].deleteOptions.gracePeriodSeconds, 0);

  api.clearReactors();
  // With the reactors gone, the same call now reaches the store and really deletes pv-1.
  EXPECT_FALSE(api.remove(ctx, kPersistentVolumes, "", "pv-1"));
  EXPECT_EQ(api.find(kPersistentVolumes, "", "pv-1"), nullptr);

  // The default count is 1, so each of these failures is used up by the one call after it.
  api.failNext("list", kPersistentVolumes, boom);
  EXPECT_EQ(api.list(ctx, kPersistentVolumes, "").error(), boom);
  api.failNext("watch", kPersistentVolumes, boom);
  EXPECT_EQ(api.watch(ctx, kPersistentVolumes, "", {}).error(), boom);
}

TEST_F(FakeApiClientTest, PatchMergesEventFields) {
  kube::Event ev;
  ev.metadata.name = "data.1881132a066f4d15";
  ev.metadata.namespace_ = "team-a";
  // Filled by position, so the order must follow the struct; the fourth value is the uid checked
  // below.
  ev.involvedObject = {"PersistentVolumeClaim", "team-a", "data", "u-1", "v1", "42", ""};
  ev.reason = "Provisioning";
  ev.message = "first";
  ev.count = 1;
  ev.type = "Normal";
  auto created = api.create(ctx, kEvents, "team-a", ev);
  ASSERT_TRUE(created.ok());

  // `series` is not a field of the Event struct. It can survive only because objects are patched
  // and stored as JSON and keep the raw form when decoded.
  const std::string body =
      R"({"count":3,"lastTimestamp":"2025-12-14T12:05:00Z","message":"again","series":{"x":1}})";
  auto patched =
      api.patch(ctx, kEvents, "team-a", ev.metadata.name, kube::PatchType::kStrategicMerge, body);
  ASSERT_TRUE(patched.ok()) << patched.error().message();
  auto e = as<kube::Event>(*patched);
  EXPECT_EQ(e->count, 3);
  EXPECT_EQ(e->message, "again");
  EXPECT_EQ(e->lastTimestamp, "2025-12-14T12:05:00Z");
  // Fields the patch does not mention keep their values, nested ones such as the involvedObject
  // included.
  EXPECT_EQ(e->reason, "Provisioning");
  EXPECT_EQ(e->involvedObject.uid, "u-1");
  EXPECT_EQ(e->toJson()["series"]["x"], 1);  // unmodelled fields are kept
  const auto patches = api.actions("patch", kEvents);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].patchType, kube::PatchType::kStrategicMerge);
  EXPECT_EQ(patches[0].patchBody, body);

  auto json = api.patch(ctx, kEvents, "team-a", ev.metadata.name, kube::PatchType::kJson,
                        R"([{"op":"replace","path":"/count","value":4}])");
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(as<kube::Event>(*json)->count, 4);

  // A resourceVersion inside a patch is a precondition and not a value to write. The create and
  // two patches have moved the counter past 1, so this conflicts and count stays 4.
  auto stale = api.patch(ctx, kEvents, "team-a", ev.metadata.name, kube::PatchType::kMerge,
                         R"({"metadata":{"resourceVersion":"1"},"count":5})");
  EXPECT_TRUE(kube::isConflict(stale.error()));
  auto missing = api.patch(ctx, kEvents, "team-a", "gone", kube::PatchType::kStrategicMerge, "{}");
  EXPECT_TRUE(kube::isNotFound(missing.error()));
  // The merge itself works on any JSON, but the result no longer decodes as an Event because count
  // must be a number, so the server answers 400.
  auto wrongType = api.patch(ctx, kEvents, "team-a", ev.metadata.name, kube::PatchType::kMerge,
                             R"({"count":"many"})");
  EXPECT_EQ(kube::statusCode(wrongType.error()), 400);
}

TEST_F(FakeApiClientTest, FinalizersDelayDeletion) {
  api.seed(*VolumeBuilder("pv-1").finalizer("kubernetes.io/pv-protection").build());
  // Opened after the seed and at its version, so the first event is the one from the delete.
  auto w = openWatch(kPersistentVolumes, api.resourceVersion());
  // Moves the time on so that the deletionTimestamp checked below cannot be mistaken for the time
  // of the seed.
  clock.advance(std::chrono::seconds(5));
  // The delete reports success although the object stays: a finalizer turns it into a change that
  // sets the deletionTimestamp, hence MODIFIED and not DELETED.
  ASSERT_FALSE(api.remove(ctx, kPersistentVolumes, "", "pv-1"));
  auto dying = api.find<kube::PersistentVolume>("", "pv-1");
  ASSERT_TRUE(dying);
  EXPECT_EQ(dying->metadata.deletionTimestamp, kube::formatTime(clock.now()));
  EXPECT_EQ(describe(nextEvent(*w)), "MODIFIED pv-1");

  auto edit = std::static_pointer_cast<kube::PersistentVolume>(dying->clone());
  // An object being deleted goes away with its last finalizer, so this update acts as the delete.
  // The watch shows it as DELETED directly, with no MODIFIED in between.
  edit->metadata.finalizers.clear();
  ASSERT_TRUE(api.update(ctx, kPersistentVolumes, "", *edit).ok());
  EXPECT_EQ(api.find(kPersistentVolumes, "", "pv-1"), nullptr);
  EXPECT_EQ(describe(nextEvent(*w)), "DELETED pv-1");
}

TEST_F(FakeApiClientTest, SimulatedKubeletDrivesAPod) {
  auto pod = PodBuilder("kube-system", "helper")
                 .nodeSelector("kubernetes.io/hostname", "node-a")
                 .container("main", "busybox:1.34.1", {"sh", "-c", "mkdir -m 0777 -p /x"})
                 .hostPathVolume("data", "/var/lib/dirsmith", "/data")
                 .build();
  ASSERT_TRUE(api.create(ctx, kPods, "kube-system", *pod).ok());
  std::thread kubelet([&] {
    // An action is recorded before the store handles the call, so on its own this wait does not
    // prove that the pod exists. It holds here because the create had returned before the thread
    // started; otherwise `modify` could get NotFound.
    ASSERT_TRUE(api.awaitAction("create", kPods));
    auto r = api.modify<kube::Pod>("kube-system", "helper", [](kube::Pod& p) {
      p.spec.nodeName = "node-a";
      p.status.phase = "Succeeded";
    });
    EXPECT_TRUE(r.ok());
  });
  // The predicate may see a null object, as it is also asked while the pod is absent, hence the
  // check of `p` before its phase is read.
  EXPECT_TRUE(api.awaitObject(kPods, "kube-system", "helper", [](const kube::ObjectPtr& o) {
    auto p = as<kube::Pod>(o);
    return p && p->status.phase == "Succeeded";
  }));
  kubelet.join();
  auto stored = api.find<kube::Pod>("kube-system", "helper");
  EXPECT_EQ(stored->spec.nodeName, "node-a");
  ASSERT_EQ(stored->spec.containers.size(), 1u);
  // A single `hostPathVolume()` call on the builder gave both the mount in the container and the
  // volume of the pod.
  EXPECT_EQ(stored->spec.containers[0].volumeMounts.size(), 1u);
  EXPECT_EQ(stored->spec.volumes[0].hostPath->path, "/var/lib/dirsmith");
}

TEST_F(FakeApiClientTest, ConcurrentWritersSerialiseThroughConflicts) {
  ASSERT_TRUE(api.create(ctx, kube::kEndpoints, "kube-system",
                         [] {
                           kube::Endpoints e;
                           e.metadata.name = "lock";
                           e.metadata.namespace_ = "kube-system";
                           return e;
                         }())
                  .ok());
  // Opened before the writers start, from the version of the create, so it receives each of their
  // updates and not the create itself.
  auto w = openWatch(kube::kEndpoints, api.resourceVersion());
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> writers;
  // Counted but not checked: how often writers collide depends on thread scheduling and may be
  // zero.
  std::atomic<int> conflicts{0};
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The usual optimistic loop of read, edit, write and retry on conflict. If two writers
        // both read n=7, both try to store 8; one wins, the other gets a 409, reads 8 and stores
        // 9. Reusing the old copy after a conflict would fail forever, so the get belongs inside
        // the loop.
        while (true) {
          auto cur = api.get(ctx, kube::kEndpoints, "kube-system", "lock");
          ASSERT_TRUE(cur.ok());
          auto next = std::static_pointer_cast<kube::Endpoints>((*cur)->clone());
          // The annotation is missing before the first write, which therefore stores 1.
          const std::string n(next->metadata.annotations.get("n").value_or(""));
          next->metadata.annotations.set("n", std::to_string(n.empty() ? 1 : std::stoi(n) + 1));
          next->metadata.annotations.set("by", std::to_string(t));
          auto r = api.update(ctx, kube::kEndpoints, "kube-system", *next);
          if (r.ok()) break;
          ASSERT_TRUE(kube::isConflict(r.error()));
          ++conflicts;
        }
      }
    });
  }
  std::set<std::string> versions;
  // Reads 4 * 25 = 100 events while the writers are still running, so next() may have to wait.
  // Finding n equal to i + 1 each time proves that no increment was lost and that events arrive in
  // the order of the writes.
  for (int i = 0; i < kWriters * kEach; ++i) {
    WatchEvent e = nextEvent(*w);
    EXPECT_EQ(e.type, Type::kModified);
    EXPECT_EQ(e.object->metadata.annotations.get("n"), std::to_string(i + 1));
    versions.insert(e.resourceVersion);
  }
  for (auto& t : writers) t.join();
  // A set drops duplicates, so 100 entries mean that each update had a resourceVersion of its own.
  EXPECT_EQ(versions.size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(api.find(kube::kEndpoints, "kube-system", "lock")->metadata.annotations.get("n"),
            std::to_string(kWriters * kEach));
}

TEST(BuildersTest, BuildPlausibleObjects) {
  auto claim = ClaimBuilder("team-a", "data")
                   .storageClass("local")
                   .provisioner("example.com/dirsmith")
                   .selectedNode("node-a")
                   .volumeMode("Block")
                   .build();
  // Comparing the whole document also catches fields that should not be there. It pins the
  // builder's defaults (uid "uid-" plus the name, ReadWriteOnce, 1Gi) and shows that
  // `provisioner()` writes both the beta and the current annotation.
  EXPECT_EQ(claim->toJson(), nlohmann::json::parse(R"({
    "kind": "PersistentVolumeClaim", "apiVersion": "v1",
    "metadata": {"name": "data", "namespace": "team-a", "uid": "uid-data", "annotations": {
      "volume.beta.kubernetes.io/storage-provisioner": "example.com/dirsmith",
      "volume.kubernetes.io/storage-provisioner": "example.com/dirsmith",
      "volume.kubernetes.io/selected-node": "node-a"}},
    "spec": {"accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "1Gi"}},
             "storageClassName": "local", "volumeMode": "Block"}
  })"));
  auto pv = VolumeBuilder("pvc-uid-data")
                .claimRef(*claim)
                .hostPath("/d")
                .nodeAffinity("node-a")
                .provisionedBy("example.com/dirsmith")
                .build();
  EXPECT_EQ(pv->spec.claimRef->uid, "uid-data");
  // at() throws when the term or the expression is missing, which fails the test instead of
  // reading out of bounds.
  EXPECT_EQ(pv->spec.nodeAffinity->required->at(0).matchExpressions.at(0).values.front(), "node-a");
  auto sc = StorageClassBuilder("local", "p").bindingMode("WaitForFirstConsumer").build();
  EXPECT_EQ(sc->volumeBindingMode, "WaitForFirstConsumer");
  EXPECT_EQ(NodeBuilder("n1").build()->metadata.labels.get("kubernetes.io/hostname"), "n1");
  // Each build() is a fresh object.
  ClaimBuilder b("ns", "c");
  auto one = b.build();
  one->metadata.name = "changed";
  EXPECT_EQ(b.build()->metadata.name, "c");
  // The builder converts to an ObjectPtr without a build() call, and the object still reports its
  // own kind through the base pointer.
  kube::ObjectPtr asObject = b;
  EXPECT_EQ(asObject->kind(), "PersistentVolumeClaim");
}

}  // namespace
}  // namespace ds::testing
