// Background delivery of the alert events of agent reports: each report's events go out on a
// task of their own, so the report's answer never waits for a mail server or Telegram.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/log.h"
#include "server/alert/dispatcher.h"
#include "server/store/alert_row.h"

namespace ambervane::alert {

class Deliveries {
 public:
  Deliveries(Dispatcher& disp, common::Logger& log) : disp_(disp), log_(log) {}
  // Stops the running tasks (their sends end at once) and waits for them.
  ~Deliveries();
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  // Starts a task that sends the events in order under one limit of 30 seconds for all of
  // them; returns at once. Nothing is retried.
  void Start(std::vector<store::AlertEvent> events);

  // Ends every running task's sends; later Start calls send nothing.
  void StopAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();

  // Constant after construction.
  Dispatcher& disp_;
  common::Logger& log_;
  const common::Cancel stop_;

  // Protected by mu_.
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace ambervane::alert
