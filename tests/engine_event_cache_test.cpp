// The duplicate filter on a real ecache.db made from the shipped schema.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/core/vl_time.h"
#include "engine/events/qv_event_cache.h"
#include "support/engine_events_env.h"

namespace {

using namespace qvtest;
using vl::qv::event::EventCache;
using vl::qv::event::MakeEventHash;

constexpr std::int64_t kDay = 86400;

// Each test gets its own environment and a freshly opened ecache.db. SetUp must run before any
// EventCache is used, because the tests read and change that database through m_env.
class EventCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.SetUp();
        m_env.OpenECache();
    }
    void TearDown() override { m_env.TearDown(); }

    // A user event as the parser makes it: main id, trigger time and hash.
    template <class T, class... A>
    VLEventRef Event(std::int64_t nMainID, std::int64_t nTrigger, const VLStringWCHAR& sHash, A&&... args) {
        VLEventRef xRef;
        xRef.Attach(new T(std::forward<A>(args)...));
        xRef->SetTransactionID(nMainID);
        xRef->SetEventTriggerTime(nTrigger);
        xRef->SetEventHash(sHash);
        return xRef;
    }
    // With the default empty sHash the filter has to compute a key from the event's own fields; a
    // non-empty sHash acts as the monitor's record hash. The main id is 7 throughout, so a test
    // can tell whether the cache overwrote it.
    VLEventRef Create(std::int64_t nTrigger, const VLStringWCHAR& sHash = u"",
                      const VLStringWCHAR& sGUID = u"{g-1}") {
        return Event<CreateUserEvent>(7, nTrigger, sHash, sGUID, u"CN=u,DC=example,DC=com");
    }

    std::vector<std::string> Rows(const std::string& sql) { return m_env.Rows(sql, "ecache.db"); }
    void Exec(const std::string& sql) { m_env.Exec(sql, "ecache.db"); }
    // bFound starts as true, so a false result proves that IsCached really wrote it.
    bool Cached(EventCache& xCache, const VLEventRef& xEvent) {
        bool bFound = true;
        EXPECT_EQ(xCache.IsCached(xEvent, bFound), 0);
        return bFound;
    }

    EventsEnvironment m_env;
};

TEST_F(EventCacheTest, KeysKeepMonitorsAndPlacesApart) {
    EXPECT_EQ(MakeEventHash(u"DC1", 15), u"DC1|15");
    // Without the separator both keys would read DC115, and one monitor's record would hide
    // another's.
    EXPECT_NE(MakeEventHash(u"DC1", 15), MakeEventHash(u"DC11", 5));

    const std::int64_t t = vl::GetTime();
    bool bComputed = true;
    EXPECT_EQ(EventCache::GetEventKey(Create(t, u"DC1|15"), &bComputed), u"DC1|15");
    EXPECT_FALSE(bComputed);
    // The computed key is the GUID followed by 1, the event_type a create event is stored with.
    EXPECT_EQ(EventCache::GetEventKey(Create(t), &bComputed), u"{g-1}1");
    EXPECT_TRUE(bComputed);

    auto Move = [&](const VLStringWCHAR& sTo) {
        return EventCache::GetEventKey(Event<MoveUserEvent>(7, t, u"", u"CN=u,OU=a", u"{g-1}", sTo));
    };
    auto Delete = [&]() {
        return EventCache::GetEventKey(Event<DeleteUserEvent>(7, t, u"", u"{g-1}", u"CN=u"));
    };
    // Two moves of one object to different places are different events, so the target must be part
    // of the key.
    EXPECT_NE(Move(u"CN=u,OU=b"), Move(u"CN=u,OU=c"));
    // Names beyond ISO-8859-1 keep their own keys.
    EXPECT_NE(Move(u"CN=u,OU=\u6771\u4eac"), Move(u"CN=u,OU=\u5927\u962a"));
    // Each call builds a new event, so equal keys show that the key depends on the values alone.
    EXPECT_EQ(Delete(), Delete());
}

TEST_F(EventCacheTest, RecordHashAtAnyAgeComputedKeyWithinAMinute) {
    EventCache xCache;
    const std::int64_t t = vl::GetTime();
    // The row is a year old, yet the add does not purge it: a default-constructed cache counts its
    // first day from now.
    ASSERT_EQ(xCache.AddToCache(Create(t - 365 * kDay, u"DC1|15"), 0), 0);
    EXPECT_TRUE(Cached(xCache, Create(t, u"DC1|15")));
    EXPECT_FALSE(Cached(xCache, Create(t, u"DC11|5")));

    // The ages of 120 s and 5 s lie on either side of the one-minute window, with room for a slow
    // run.
    ASSERT_EQ(xCache.AddToCache(Create(t - 120, u"", u"{old}"), 0), 0);
    ASSERT_EQ(xCache.AddToCache(Create(t - 5, u"", u"{new}"), 0), 0);
    EXPECT_FALSE(Cached(xCache, Create(t, u"", u"{old}")));
    EXPECT_TRUE(Cached(xCache, Create(t, u"", u"{new}")));
    EXPECT_FALSE(Cached(xCache, Create(t, u"", u"{other}")));
}

TEST_F(EventCacheTest, AddKeepsTheMainIdAndStoresKeyAndSequence) {
    EventCache xCache;
    const VLEventRef xEvent = Create(vl::GetTime(), u"DC1|42");
    ASSERT_EQ(xCache.AddToCache(xEvent, 42), 0);
    EXPECT_EQ(xEvent->GetTransactionID(), 7);
    // The hash itself contains the column separator: the four values are 1, {g-1}, DC1|42 and 42.
    EXPECT_EQ(Rows("SELECT event_type, object_guid, event_hash, event_sequence_id FROM transactions"),
              std::vector<std::string>{"1|{g-1}|DC1|42|42"});
}

TEST_F(EventCacheTest, FailedInsertChangesNothing) {
    EventCache xCache;
    const std::int64_t t = vl::GetTime();
    ASSERT_EQ(xCache.AddToCache(Create(t, u"DC1|1"), 1), 0);
    // The trigger refuses only the GUID {bad}, so the failure comes from the insert itself while
    // the earlier row stays in place.
    Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON transactions WHEN NEW.object_guid = '{bad}' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const VLEventRef xBad = Create(t, u"DC1|2", u"{bad}");
    EXPECT_NE(xCache.AddToCache(xBad, 2), 0);
    EXPECT_EQ(xBad->GetTransactionID(), 7);
    EXPECT_EQ(Rows("SELECT id, object_guid, event_hash, event_sequence_id FROM transactions"),
              std::vector<std::string>{"1|{g-1}|DC1|1|1"});
    EXPECT_FALSE(Cached(xCache, xBad));
}

TEST_F(EventCacheTest, PurgeByRetentionOncePerDay) {
    const std::int64_t t = vl::GetTime();
    {
        EventCache xFresh;  // no purge for a day
        // The hash carries the age in seconds, so the survivors can be named later: 29 days is
        // 2505600.
        for (std::int64_t nAge : {31 * kDay, 29 * kDay, std::int64_t{10}})
            ASSERT_EQ(xFresh.AddToCache(Create(t - nAge, MakeEventHash(u"DC1", nAge)), 0), 0);
        EXPECT_EQ(Rows("SELECT count(*) FROM transactions"), std::vector<std::string>{"3"});
    }
    // The argument is the time of the last purge; a full day back makes the next add purge, which
    // drops the 31-day row and keeps the 29-day one.
    EventCache xCache(t - kDay);
    ASSERT_EQ(xCache.AddToCache(Create(t - 1, u"DC1|0"), 0), 0);  // default 30 days
    EXPECT_EQ(Rows("SELECT event_hash FROM transactions ORDER BY id"),
              (std::vector<std::string>{"DC1|2505600", "DC1|10", "DC1|0"}));

    // Retention 0 deletes everything triggered before now, but only a day
    // after the last purge.
    m_env.m_globals.m_xConfig.m_nEventCacheLogPurge = 0;
    // The add above has just purged with this cache, so this call deletes nothing despite the new
    // retention.
    xCache.Purge();
    EXPECT_EQ(Rows("SELECT count(*) FROM transactions"), std::vector<std::string>{"3"});
    EventCache xLater(t - 2 * kDay);
    // A trigger time 100 s ahead keeps this row out of reach of retention 0, while the three older
    // rows go.
    ASSERT_EQ(xLater.AddToCache(Create(t + 100, u"DC1|future"), 0), 0);
    EXPECT_EQ(Rows("SELECT event_hash FROM transactions"), std::vector<std::string>{"DC1|future"});
}

}  // namespace
