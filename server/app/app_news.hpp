#pragma once
// The composition root's economic calendar and news-marker services (app_news.cpp).
#include <memory>

#include "analytics/news.hpp"
#include "analytics/news_events_service.hpp"

namespace qzv::app {

struct NewsParts {
  std::shared_ptr<news::NewsService> calendar;
  std::shared_ptr<news_events::NewsEventsService> markers;
};

}  // namespace qzv::app
