#pragma once
// The composition root's economic calendar and news-marker services (app_news.cpp).
#include <cstdint>
#include <functional>
#include <memory>

#include "analytics/news.hpp"
#include "analytics/news_events_service.hpp"

namespace qzv::app {

struct NewsParts {
  std::shared_ptr<news::NewsService> calendar;
  std::shared_ptr<news_events::NewsEventsService> markers;
  // Tests: the wall clock of both services (epoch ms); empty: the system clock.
  std::function<int64_t()> clock;
};

}  // namespace qzv::app
