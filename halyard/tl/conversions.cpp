// Received objects turned into the input objects that would send them again.
#include "halyard/tl/schema/all.h"

namespace TL {

std::shared_ptr<InputPhoto> Photo::ToInputPhoto() const {
    auto o = std::make_shared<InputPhoto>();
    o->id = id;
    o->access_hash = access_hash;
    o->file_reference = file_reference;
    return o;
}

std::shared_ptr<InputDocument> Document::ToInputDocument() const {
    auto o = std::make_shared<InputDocument>();
    o->id = id;
    o->access_hash = access_hash;
    o->file_reference = file_reference;
    return o;
}

std::shared_ptr<InputGeoPoint> GeoPoint::ToInputGeoPoint() const {
    auto o = std::make_shared<InputGeoPoint>();
    o->flags = flags;
    o->lat = lat;
    o->long_ = long_;
    o->accuracy_radius = accuracy_radius;
    return o;
}

std::shared_ptr<InputGameID> Game::ToInputGame() const {
    auto o = std::make_shared<InputGameID>();
    o->id = id;
    o->access_hash = access_hash;
    return o;
}

namespace {
std::shared_ptr<InputGeoPoint> InputOf(const std::shared_ptr<GeoPoint>& geo) {
    return geo ? geo->ToInputGeoPoint() : nullptr;
}
} // namespace

std::shared_ptr<InputMedia> MessageMediaPhoto::ToInputMedia() const {
    auto o = std::make_shared<InputMediaPhoto>();
    if (auto p = std::dynamic_pointer_cast<Photo>(photo))
        o->id = p->ToInputPhoto();
    return o;
}

std::shared_ptr<InputMedia> MessageMediaDocument::ToInputMedia() const {
    auto o = std::make_shared<InputMediaDocument>();
    if (auto d = std::dynamic_pointer_cast<Document>(document))
        o->id = d->ToInputDocument();
    return o;
}

std::shared_ptr<InputMedia> MessageMediaGeo::ToInputMedia() const {
    auto o = std::make_shared<InputMediaGeoPoint>();
    o->geo_point = InputOf(geo);
    return o;
}

std::shared_ptr<InputMedia> MessageMediaGeoLive::ToInputMedia() const {
    // The received flags say which optional values are present; the input object numbers them
    // differently (heading bit 0 -> 2, proximity bit 1 -> 3, period always present -> 1).
    auto o = std::make_shared<InputMediaGeoLive>();
    o->geo_point = InputOf(geo);
    o->heading = heading;
    o->period = period;
    o->proximity_notification_radius = proximity_notification_radius;
    o->flags = 0x2u | ((flags & 0x1u) ? 0x4u : 0u) | ((flags & 0x2u) ? 0x8u : 0u);
    return o;
}

std::shared_ptr<InputMedia> MessageMediaVenue::ToInputMedia() const {
    auto o = std::make_shared<InputMediaVenue>();
    o->geo_point = InputOf(geo);
    o->title = title;
    o->address = address;
    o->provider = provider;
    o->venue_id = venue_id;
    o->venue_type = venue_type;
    return o;
}

std::shared_ptr<InputMedia> MessageMediaContact::ToInputMedia() const {
    auto o = std::make_shared<InputMediaContact>();
    o->phone_number = phone_number;
    o->first_name = first_name;
    o->last_name = last_name;
    o->vcard = vcard;
    return o;
}

std::shared_ptr<InputMedia> MessageMediaGame::ToInputMedia() const {
    auto o = std::make_shared<InputMediaGame>();
    if (game)
        o->id = game->ToInputGame();
    return o;
}

std::shared_ptr<InputMedia> MessageMediaDice::ToInputMedia() const {
    auto o = std::make_shared<InputMediaDice>();
    o->emoticon = emoticon;
    return o;
}

std::shared_ptr<InputMedia> MessageMediaWebPage::ToInputMedia() const {
    auto o = std::make_shared<InputMediaWebPage>();
    o->flags = flags & 0x3u;
    if (auto p = std::dynamic_pointer_cast<WebPage>(webpage))
        o->url = p->url;
    else if (auto e = std::dynamic_pointer_cast<WebPageEmpty>(webpage))
        o->url = e->url;
    else if (auto w = std::dynamic_pointer_cast<WebPagePending>(webpage))
        o->url = w->url;
    return o;
}

std::shared_ptr<InputMedia> MessageMediaPoll::ToInputMedia() const {
    auto o = std::make_shared<InputMediaPoll>();
    o->poll = poll;
    if (results && (results->flags & 0x2u)) {
        o->flags |= 0x1u;
        for (const auto& r : results->results)
            if (r && (r->flags & 0x2u))
                o->correct_answers.push_back(r->option);
    }
    if (results && (results->flags & 0x10u)) {
        o->flags |= 0x2u;
        o->solution = results->solution;
        o->solution_entities = results->solution_entities;
    }
    return o;
}

} // namespace TL
