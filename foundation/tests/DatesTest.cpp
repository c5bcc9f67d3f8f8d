// Calendar, date writers and readers against Python's email.utils and `date -u`, and the coarse
// clock thread.
#include "OSThread.h"
#include "ZBData.h"
#include "ZTDate.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

using Writer = char* (*)(unsigned, char*, char*);

// Writers fill from the first pointer up to the limit and return the end of what they wrote,
// without relying on a terminator. `room` must not exceed the 64 bytes of the buffer.
std::string put(Writer w, unsigned t, unsigned long room = 64) {
    char buffer[64];
    char* e = w(t, buffer, buffer + room);
    return std::string(buffer, e);
}

// Injects "now" for the writers and readers that compare with the current year or day.
struct NowFixture {
    // The override is global, and 0 turns it off. Resetting it in the destructor keeps a failed
    // assertion from leaking a fixed "now" into later tests.
    explicit NowFixture(unsigned t) { ZTDate::nowOverride = t; }
    ~NowFixture() { ZTDate::nowOverride = 0; }
};

}  // namespace

TEST(Calendar, FieldsAndSpecialStamps) {
    ZBDateTime d;
    // The two extreme stamps are not real times: 0 reads as the year 1900 and all ones as 2200,
    // far past and far future.
    d.setTimeStamp(0);
    EXPECT_EQ(d.year, 1900);
    d.setTimeStamp(0xFFFFFFFF);
    EXPECT_EQ(d.year, 2200);
    // Day 11016 is 29 February 2000. Months, month days and year days count from 0, so it is month
    // 1, day 28, year day 31 + 28 = 59. Week days count from Sunday = 0, so 2 is Tuesday.
    d.setTimeStamp(11016u * 86400u);
    EXPECT_EQ(d.year, 2000);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.monthDay, 28);
    EXPECT_EQ(d.weekDay, 2);
    EXPECT_EQ(d.yearDay, 59);
    unsigned t = 1;
    EXPECT_TRUE(d.getTimeStamp(t));
    EXPECT_EQ(t, 11016u * 86400u);

    ZBDateTime y2038;
    y2038.year = 2038;
    // Years past 2037 turn into the all-ones stamp and years before 1970 into 0, and both still
    // count as success.
    ASSERT_TRUE(y2038.getTimeStamp(t));
    EXPECT_EQ(t, 0xFFFFFFFFu);
    ZBDateTime y1969;
    y1969.year = 1969;
    y1969.month = 11;
    y1969.monthDay = 30;
    ASSERT_TRUE(y1969.getTimeStamp(t));
    EXPECT_EQ(t, 0u);
    ZBDateTime feb29;
    feb29.year = 2001;
    feb29.month = 1;
    feb29.monthDay = 28;
    // February 2001 has no day index 28. Unlike a year out of range, an impossible day is a
    // failure.
    EXPECT_FALSE(feb29.getTimeStamp(t));
    ZBDateTime bad = feb29;
    bad.monthDay = 0;
    bad.hour = 24;
    EXPECT_FALSE(bad.getTimeStamp(t));

    // A year of 5 means 2005. The results start out different, 0 and 1, so they cannot be equal by
    // accident.
    ZBDateTime five, full;
    five.year = 5;
    full.year = 2005;
    unsigned a = 0, b = 1;
    ASSERT_TRUE(five.getTimeStamp(a));
    ASSERT_TRUE(full.getTimeStamp(b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, 1104537600u);

    EXPECT_TRUE(ZBDateTime::isLeapYear(2000));
    EXPECT_FALSE(ZBDateTime::isLeapYear(1900));
    EXPECT_EQ(ZBDateTime::daysInMonth(1, 2004), 29u);
    // Months run from 0 to 11, and one outside that has 0 days.
    EXPECT_EQ(ZBDateTime::daysInMonth(12, 2004), 0u);
    // Day 0, 1 January 1970, was a Thursday.
    EXPECT_EQ(ZBDateTime::getDayOfWeek(0), 4u);
    // Indexes wrap around: 8 is 7 + 1, Monday, and month 13 is 12 + 1, February.
    EXPECT_EQ(ZTDayOfWeekName(8), ZTMonday.get());
    EXPECT_STREQ(ZTMonthName(13), "Feb");
}

// Every day from 1970 to 2037 goes there and back; the year walk from 1999 must agree with 1970's.
TEST(Calendar, RoundTripEveryDay) {
    // 68 years of 365 days plus 17 leap days make 24837.
    for (unsigned day = 0; day < 24837; ++day) {  // up to 2037-12-31
        // 3723 seconds are 01:02:03, so hour, minute and second make the round trip too.
        unsigned t = day * 86400u + 3723u;
        ZBDateTime d;
        d.setTimeStamp(t);
        unsigned back = 0;
        ASSERT_TRUE(d.getTimeStamp(back)) << day;
        ASSERT_EQ(back, t) << day;
        unsigned days = day;
        // calcYear changes its argument: it takes days since 1970 and leaves the day within the
        // year, which is then compared with yearDay.
        unsigned year = ZBDateTime::calcYear(days);
        ASSERT_EQ(year, d.year);
        ASSERT_EQ(days, d.yearDay);
    }
}

TEST(DateObject, FieldsAndFactories) {
    ZTDate date(951782400u);
    EXPECT_EQ(date.year(), 2000u);
    EXPECT_EQ(date.month(), 1u);
    EXPECT_EQ(date.monthDay(), 28u);
    EXPECT_EQ(date.weekDay(), 2u);
    EXPECT_EQ(date.yearDay(), 59u);
    ZTDate* byYear = ZTDate::dateByYearDay(59, 2000);
    ASSERT_NE(byYear, nullptr);
    EXPECT_TRUE(byYear->isEqualTo(&date));
    byYear->release();
    // Year days count from 0, so 366 lies past the end even of a leap year.
    EXPECT_EQ(ZTDate::dateByYearDay(366, 2001), nullptr);
    EXPECT_EQ(ZTDate::dateByYearDay(0, 2038), nullptr);
    // Two-digit years as getTimeStamp reads them: 38 and 69 lie beyond 2037 and must not wrap to 1970.
    EXPECT_EQ(ZTDate::dateByYearDay(5, 38), nullptr);
    EXPECT_EQ(ZTDate::dateByYearDay(0, 69), nullptr);
    // 99 means 1999, which is no leap year, so its last day is 364.
    EXPECT_EQ(ZTDate::dateByYearDay(365, 99), nullptr);
    // Years 0 to 37 belong to the 2000s and 70 to 99 to the 1900s. Day 365 of 2004 exists because
    // that year is a leap year, and day 4 of 1970 is 4 * 86400 = 345600.
    for (auto [yearDay, year, t] : {std::tuple{59, 0, 951782400u}, std::tuple{0, 99, 915148800u},
                                    std::tuple{365, 4, 1104451200u}, std::tuple{4, 70, 345600u}}) {
        ZTDate* twoDigits = ZTDate::dateByYearDay(yearDay, year);
        ASSERT_NE(twoDigits, nullptr) << year;
        EXPECT_EQ(twoDigits->timeStamp, t) << year;
        twoDigits->release();
    }
    ZTDate* byMonth = ZTDate::dateByMonthDay(28, 1, 2000);
    ASSERT_NE(byMonth, nullptr);
    EXPECT_EQ(byMonth->timeStamp, 951782400u);
    byMonth->release();
    // 29 February again, now in a year that lacks it.
    EXPECT_EQ(ZTDate::dateByMonthDay(28, 1, 2001), nullptr);

    ZBMutableData out;
    ZBDateTime d;
    d.setTimeStamp(1309782600u);
    d.appendDayMonthTimeStamp(out);
    EXPECT_TRUE(out.equalsString("04-Jul 12:30:00"));
}

// Expected texts from Python (email.utils.formatdate, datetime.strftime in UTC).
TEST(DateWriters, OracleTable) {
    // The rfcPlus2 column is the same instant shown two hours east. Several rows sit just before
    // midnight so that day, week day, month and even year have to move: 31 Dec 2099 23:59:59
    // becomes Fri, 01 Jan 2100.
    struct Row {
        unsigned t;
        char const *rfc, *rfcPlus2, *imap, *iso, *calendar, *acap, *uucp, *time;
    } const rows[] = {
        {1u, "Thu, 01 Jan 1970 00:00:01 GMT", "Thu, 01 Jan 1970 02:00:01 +0200", "01-Jan-1970 00:00:01 GMT",
         "1970-01-01T00:00:01.000Z", "19700101T000001Z", "19700101000001", "Thu Jan 01 00:00:01 1970",
         "01-01-1970 00:00:01"},
        {86399u, "Thu, 01 Jan 1970 23:59:59 GMT", "Fri, 02 Jan 1970 01:59:59 +0200",
         "01-Jan-1970 23:59:59 GMT", "1970-01-01T23:59:59.000Z", "19700101T235959Z", "19700101235959",
         "Thu Jan 01 23:59:59 1970", "01-01-1970 23:59:59"},
        {951782400u, "Tue, 29 Feb 2000 00:00:00 GMT", "Tue, 29 Feb 2000 02:00:00 +0200",
         "29-Feb-2000 00:00:00 GMT", "2000-02-29T00:00:00.000Z", "20000229T000000Z", "20000229000000",
         "Tue Feb 29 00:00:00 2000", "29-02-2000 00:00:00"},
        {951868799u, "Tue, 29 Feb 2000 23:59:59 GMT", "Wed, 01 Mar 2000 01:59:59 +0200",
         "29-Feb-2000 23:59:59 GMT", "2000-02-29T23:59:59.000Z", "20000229T235959Z", "20000229235959",
         "Tue Feb 29 23:59:59 2000", "29-02-2000 23:59:59"},
        {1104537600u, "Sat, 01 Jan 2005 00:00:00 GMT", "Sat, 01 Jan 2005 02:00:00 +0200",
         "01-Jan-2005 00:00:00 GMT", "2005-01-01T00:00:00.000Z", "20050101T000000Z", "20050101000000",
         "Sat Jan 01 00:00:00 2005", "01-01-2005 00:00:00"},
        {1309782600u, "Mon, 04 Jul 2011 12:30:00 GMT", "Mon, 04 Jul 2011 14:30:00 +0200",
         "04-Jul-2011 12:30:00 GMT", "2011-07-04T12:30:00.000Z", "20110704T123000Z", "20110704123000",
         "Mon Jul 04 12:30:00 2011", "04-07-2011 12:30:00"},
        {1234567890u, "Fri, 13 Feb 2009 23:31:30 GMT", "Sat, 14 Feb 2009 01:31:30 +0200",
         "13-Feb-2009 23:31:30 GMT", "2009-02-13T23:31:30.000Z", "20090213T233130Z", "20090213233130",
         "Fri Feb 13 23:31:30 2009", "13-02-2009 23:31:30"},
        {2147483647u, "Tue, 19 Jan 2038 03:14:07 GMT", "Tue, 19 Jan 2038 05:14:07 +0200",
         "19-Jan-2038 03:14:07 GMT", "2038-01-19T03:14:07.000Z", "20380119T031407Z", "20380119031407",
         "Tue Jan 19 03:14:07 2038", "19-01-2038 03:14:07"},
        {4102444799u, "Thu, 31 Dec 2099 23:59:59 GMT", "Fri, 01 Jan 2100 01:59:59 +0200",
         "31-Dec-2099 23:59:59 GMT", "2099-12-31T23:59:59.000Z", "20991231T235959Z", "20991231235959",
         "Thu Dec 31 23:59:59 2099", "31-12-2099 23:59:59"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.t);
        char b[64];
        EXPECT_EQ(std::string(b, ZTDate::putRFC(r.t, ZTZoneGMT, b, b + 64)), r.rfc);
        // Zones are offsets in seconds, so 7200 prints as +0200.
        EXPECT_EQ(std::string(b, ZTDate::putRFC(r.t, 7200, b, b + 64)), r.rfcPlus2);
        EXPECT_EQ(std::string(b, ZTDate::putIMAP(r.t, ZTZoneGMT, b, b + 64)), r.imap);
        EXPECT_EQ(std::string(b, ZTDate::putISO(r.t, b, b + 64, true, true)), r.iso);
        // Without the time, the ISO form is the first 10 characters, "1970-01-01".
        EXPECT_EQ(std::string(b, ZTDate::putISO(r.t, b, b + 64, false, true)), std::string(r.iso, 10));
        EXPECT_EQ(std::string(b, ZTDate::putCalendar(r.t, b, b + 64, true, true)), r.calendar);
        EXPECT_EQ(put(ZTDate::putACAP, r.t), r.acap);
        EXPECT_EQ(put(ZTDate::putUUCP, r.t), r.uucp);
        EXPECT_EQ(std::string(b, ZTDate::putTime(r.t, b, b + 64, true)), r.time);
        // Skips the five characters of "Thu, " and keeps the 11 of "01 Jan 1970".
        std::string rfcShort = std::string(r.rfc + 5, 11);
        EXPECT_EQ(put(ZTDate::putRFCShort, r.t), rfcShort);
        std::string calendar = r.calendar;
        // The XMPP form is the calendar form with colons and no Z: "19700101T00", then ":00", then
        // ":01".
        EXPECT_EQ(put(ZTDate::putXMPP, r.t),
                  calendar.substr(0, 11) + ":" + calendar.substr(11, 2) + ":" + calendar.substr(13, 2));
        // 19 characters and the terminator.
        char stamp[20];
        // With false, date and time are joined by '_' and not by a space.
        ZTTimeToString(r.t, stamp, false);
        std::string underscored = r.time;
        underscored[10] = '_';
        EXPECT_STREQ(stamp, underscored.c_str());
        // 2145916800 is the first second of 2038. From there on the reader gives the all-ones
        // stamp, so the last two rows do not read back as themselves.
        EXPECT_EQ(ZTStringToTime(r.time), r.t < 2145916800u ? r.t : 0xFFFFFFFFu);
    }
}

TEST(DateWriters, RoomZonesAndIntervals) {
    char b[64];
    EXPECT_EQ(std::string(b, ZTPutTimeZone(ZTZoneGMT, b, b + 8)), "GMT");
    // -19800 seconds are 5 hours 30 minutes west.
    EXPECT_EQ(std::string(b, ZTPutTimeZone(-19800, b, b + 8)), "-0530");
    // A zero offset is not the same as ZTZoneGMT: it prints digits, not the name.
    EXPECT_EQ(std::string(b, ZTPutTimeZone(0, b, b + 8)), "+0000");
    // Cut by the room, never past it.
    b[6] = 'x';
    EXPECT_EQ(std::string(b, ZTDate::putRFC(1309782600u, ZTZoneGMT, b, b + 6)), "Mon, 0");
    // The marker one past the limit must survive.
    EXPECT_EQ(b[6], 'x');
    // This writer stops at whole fields: after "20110704" one byte is left, too little for the
    // hour. Three bytes cannot hold the year, so nothing is written.
    EXPECT_EQ(put(ZTDate::putACAP, 1309782600u, 9), "20110704");
    EXPECT_EQ(put(ZTDate::putACAP, 1309782600u, 3), "");

    // A unit is used until two of the next larger one are reached, and the number is cut, not
    // rounded: 7199 s is 119min, 7200 s is 2hours. The sign does not change the choice of unit.
    struct {
        int seconds;
        char const* text;
    } const spans[] = {{0, "0"},          {119, "119sec"},  {120, "2min"},
                       {7199, "119min"},  {7200, "2hours"}, {172799, "47hours"},
                       {172800, "2days"}, {-90, "-90sec"},  {-300, "-5min"}};
    for (auto const& s : spans)
        EXPECT_EQ(std::string(b, ZTDate::putShortInterval(s.seconds, b, b + 64)), s.text) << s.seconds;
}

TEST(DateWriters, NowDependentForms) {
    NowFixture now(1309782600u);  // 2011-07-04 12:30:00
    // A stamp from the current year shows the time, and one from another year shows the year in
    // its place.
    EXPECT_EQ(put(ZTDate::putUnix, 1300000000u), "Mar 13 07:06");
    EXPECT_EQ(put(ZTDate::putUnix, 1234567890u), "Feb 13  2009");
    char b[64];
    // An hour ago is still the same day, so the time is shown. The day before gives the date.
    EXPECT_EQ(std::string(b, ZTDate::putShort(1309782600u - 3600, ZTZoneGMT, b, b + 64)), "11:30:00");
    EXPECT_EQ(std::string(b, ZTDate::putShort(1309782600u - 86400, ZTZoneGMT, b, b + 64)), "03-Jul-11");
    // With no year in the text, the current one is taken. Seconds are not in the text either, so
    // this is 40 less than the 1300000000 written above.
    EXPECT_EQ(ZTDate::readUnix("Mar 13 07:06"), 1299999960u);
    EXPECT_EQ(ZTDate::readUnix(" Feb 13  2009"), 1234483200u);
    EXPECT_EQ(ZTDate::readUnix("Feb 13 x"), 0u);
}

// Expected stamps from Python's email.utils.parsedate_tz / mktime_tz and `date -u -d ... +%s`.
TEST(DateReaders, RFCTable) {
    // The offset is subtracted to get UTC: 10:00 at +0100 is 09:00, and 10:00 EST is 15:00.
    // Unreadable text gives 0.
    struct {
        char const* text;
        unsigned t;
    } const rows[] = {
        {"Tue, 1 Feb 2005 10:00:00 +0100", 1107248400u},
        {"1 Feb 05 10:00 EST", 1107270000u},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777u},
        {"6 Nov 94 08:49:37 UT", 784111777u},
        {"Mon, 31 Dec 2029 23:59:59 -0530", 1893475799u},
        {"  fri , 13-feb-2009 23:31: 30 PDT", 1234593090u},
        // A missing time is midnight; the zone still applies.
        {"1 Feb 2005 GMT", 1107216000u},
        {"Tue, 1 Feb 2005 +0100", 1107212400u},
        {"1 Feb 2005 10: EST", 1107270000u},
        {"1 Feb 2005 1234567890123:00 GMT", 0u},
        {"13 Foo 2009", 0u},
        {"31 Feb 2009", 0u},
        {"", 0u},
    };
    for (auto const& r : rows) {
        // Reset for each row, because the reader takes its default zone from this variable and
        // also writes to it.
        int zone = 0;
        EXPECT_EQ(ZTDate::readRFC(r.text, &zone), r.t) << r.text;
    }
    int zone = 0;
    ZTDate::readRFC("Tue, 1 Feb 2005 10:00:00 +0100", &zone);
    // The zone found in the text is handed back in seconds.
    EXPECT_EQ(zone, 3600);
    // Without a zone in the text, the caller's zone applies.
    zone = -3600;
    // 10:00 one hour west of Greenwich is 11:00 UTC, and the caller's value stays as it was.
    EXPECT_EQ(ZTDate::readRFC("1 Feb 2005 10:00:00", &zone), 1107255600u);
    EXPECT_EQ(zone, -3600);
    zone = 7200;
    // An unknown zone name counts as no zone, so the caller's 7200 applies and 10:00 becomes 08:00
    // UTC.
    EXPECT_EQ(ZTDate::readRFC("1 Feb 2005 10:00:00 XYZ", &zone), 1107244800u);
    EXPECT_EQ(ZTDate::readRFC(nullptr, nullptr), 0u);
    // The zone pointer may be null, and the text is then read as UTC.
    EXPECT_EQ(ZTDate::readRFC("1 Feb 2005", nullptr), 1107216000u);
}

TEST(DateReaders, OtherForms) {
    // A leading space may stand for the first digit of the day. 12:30 at +0200 is 10:30 UTC.
    EXPECT_EQ(ZTDate::readIMAP(" 4-Jul-2011 12:30:00 +0200"), 1309775400u);
    EXPECT_EQ(ZTDate::readIMAP("04-jul-2011"), 1309737600u);
    // The month may also be a number from 1 to 12; 13 is refused below.
    EXPECT_EQ(ZTDate::readIMAP("04-07-2011 12:30:00"), 1309782600u);
    EXPECT_EQ(ZTDate::readIMAP("04-13-2011"), 0u);
    EXPECT_EQ(ZTDate::readUUCP("Mon Jul 04 12:30:00 2011"), 1309782600u);
    // The week day can be left out.
    EXPECT_EQ(ZTDate::readUUCP("  Jul  4 12:30:00 2011"), 1309782600u);
    EXPECT_EQ(ZTDate::readACAP(" 20110704123000"), 1309782600u);
    // One digit short of the 14 needed, so it fails.
    EXPECT_EQ(ZTDate::readACAP("2011070412300"), 0u);

    char const* p = "20110704T123000Z rest";
    // The reader moves p past the stamp, so the caller can go on with the rest of the text.
    EXPECT_EQ(ZTDate::readCalendarFromText(p), 1309782600u);
    EXPECT_STREQ(p, " rest");
    p = "2011-07-04T12:30:00Z";
    // Dashes and colons are optional in this form, and so is the closing Z, as the next case
    // shows.
    EXPECT_EQ(ZTDate::readCalendar0(p), 1309782600u);
    EXPECT_EQ(*p, 0);
    p = "20110704T123000";
    EXPECT_EQ(ZTDate::readCalendar0(p), 1309782600u);
    p = "2011-07-04";
    // This reader requires a time after the date, while readCalendar0 takes a bare date as
    // midnight.
    EXPECT_EQ(ZTDate::readCalendarFromText(p), 0u);
    p = "2011-07-04";
    EXPECT_EQ(ZTDate::readCalendar0(p), 1309737600u);
    p = "19650704";
    // 4 July 1971 is 365 + 184 = 549 days after the start of 1970, and 549 * 86400 = 47433600.
    EXPECT_EQ(ZTDate::readCalendar0(p), 47433600u);  // read as 1971

    unsigned t = 0;
    p = "04-07-11_12:30";
    // The year 11 means 2011, '_' may stand before the time, and missing seconds are 0.
    EXPECT_TRUE(ZTReadTimeFromString(p, t));
    EXPECT_EQ(t, 1309782600u);
    p = "04-07-75 00:00:01";
    // The year 75 means 1975, on the other side of the two-digit split.
    EXPECT_TRUE(ZTReadTimeFromString(p, t));
    EXPECT_EQ(t, 173664001u);
    char const text[] = "04-07-2011 12:30:00";
    p = text;
    EXPECT_FALSE(ZTReadTimeFromText(p, text + sizeof text - 1, t));  // only '_' before the time there
    char const bounded[] = "04-07-2011_12:30:00junk";
    p = bounded;
    // The limit stops the reader right before "junk", so the text needs no terminator after the
    // stamp.
    EXPECT_TRUE(ZTReadTimeFromText(p, bounded + 19, t));
    EXPECT_EQ(t, 1309782600u);
    EXPECT_EQ(p, bounded + 19);
    // Text where the time should be makes the whole reading fail with 0.
    EXPECT_EQ(ZTStringToTime("4-7-2011 x"), 0u);
}

TEST(CoarseClock, TimerThreadRunsAndIsJoined) {
    // Taken before the clock thread starts, so the count at the end can show that the thread has
    // gone.
    int before = OSThread::getNActiveThreads();
    unsigned start = ZTGMTSyncTime();
    ZTInitNonExactTime();
    EXPECT_TRUE(ZTNonExactTimeRunning());
    // The coarse time has to lie between two exact readings, one taken before the start and one
    // after.
    unsigned now = ZTGMTTime();
    EXPECT_GE(now, start);
    EXPECT_LE(now, ZTGMTSyncTime());
    EXPECT_EQ(ZTLocalTimeDelta(), OSGMTTime::readLocalTimeDelta());
    ZTInitNonExactTime();  // already running: nothing more
    // Stops the thread and waits for it to leave its loop. The lock pointer is null afterwards.
    ZTRetireNonExactTime();
    EXPECT_FALSE(ZTNonExactTimeRunning());
    EXPECT_EQ(ZTMultiCPULock, nullptr);
    // Retirement returned once the thread left its loop; the thread itself ends right after.
    for (int i = 0; i < 5000 && OSThread::getNActiveThreads() != before; ++i)
        OSThread::delayInMilliseconds(2);
    // The wait above lasts at most 5000 rounds of 2 ms, about 10 seconds, so a thread that hangs
    // fails here and does not block the run.
    EXPECT_EQ(OSThread::getNActiveThreads(), before);
    // With the thread gone, the time must still be available and must not have gone back.
    EXPECT_GE(ZTGMTTime(), now);
}
