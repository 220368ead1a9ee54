// The platform SDK's schedule conversions over the SDK scheduler (the
// appliance's shared SDK libraries supply the real ones): a scheduled task's
// schedule as JSON and back, its next run times, and removal of a scheduled
// task of the general back-end.
//
// The JSON form of a schedule (the only one these functions read or write):
//   {"type": "once" | "daily" | "weekly" | "monthly" | "yearly",
//    "date": "YYYY-MM-DD",         start date; the day of "once", the day of
//                                  the month of "monthly", the day and month
//                                  of "yearly"; optional for daily/weekly
//    "week_days": [0..6, ...],     weekly only: the run days, 0 is Sunday
//    "hour": 0..23, "minute": 0..59,
//    "repeat_hour": 0..23,         0: once a day; else every N hours from
//    "last_work_hour": 0..23}      "hour" up to "last_work_hour"
// Written with every member; read strictly: a member of the wrong type or
// out of range fails the conversion, and other members (the caller's
// "schedule_enable") are ignored.
#ifndef KORR_PLATFORM_SCHED_JSON_H
#define KORR_PLATFORM_SCHED_JSON_H

#include <json/json.h>

#include <ctime>
#include <string>

#include "korr/schedtask.h"

// Sets the schedule fields of the record from {"schedule": {...}}; the other
// fields (command, state, id) stay. False when the form is not met.
bool KORRSchedTaskConvertFromJson_Schedule(const Json::Value &json, KORR_SCHED_TASK *pTask);
// The record's schedule in the JSON form above. False for a null record or a
// type the form has no word for.
bool KORRSchedTaskConvertToJson_Schedule(const KORR_SCHED_TASK *pTask, Json::Value &json);
// The first run strictly after t, as local date and time (the time as it
// will read then: a run in the hour skipped by a change to summer time reads
// as the hour after). 1 found, 0 the task runs no more, -1 failure.
int KORRSchedNextRunEstimate(KORR_SCHED_TASK *pTask, time_t t, KORR_SCHED_DATE *pDate);
// The moment of a local date and time (seconds 0) as mktime gives it with
// tm_isdst -1, without mktime's reading of the zone on every call: the UTC
// reading shifted by the zone's offset, checked with localtime_r; at a clock
// change (the check fails) mktime decides. -1 for a date it cannot convert.
time_t KORRSchedDateToTime(const KORR_SCHED_DATE *pDate);
// The next run from now as "YYYY-MM-DD hh:mm"; "N/A" when it runs no more
// or the record is unusable.
std::string KORRSchedTaskGetNextTriggerTime(KORR_SCHED_TASK *pTask);
// Removes the scheduled task of that id from the general back-end, and its
// crontab line. 0 (also when there is no such task), -1 on failure.
int KORRSchedTaskRemove(int id);

#endif  // KORR_PLATFORM_SCHED_JSON_H
