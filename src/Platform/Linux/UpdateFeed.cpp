#include "Platform/Linux/UpdateFeed.h"

#include <QString>
#include <QXmlStreamReader>

#include "Platform/Linux/UpdateBuild.h"
#include "Platform/Linux/UpdateError.h"
#include "Platform/Linux/UpdateRelease.h"
#include "Platform/Linux/UpdateVersionOrder.h"

namespace murmurline {
namespace {

using Item = SoftwareUpdateDriver::Item;

[[noreturn]] void unreadable(const std::string& why) {
    throw UpdateError(UpdateError::feedUnreadable, "The update feed could not be read: " + why);
}

bool hasControlCharacters(const QString& text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control) return true;
    return false;
}

std::string shownText(const QString& text, const char* what) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) unreadable(std::string("an update has no ") + what + ".");
    if (std::size_t(trimmed.size()) > UpdateFeed::maximumVersionLength)
        unreadable(std::string("an update's ") + what + " is too long.");
    if (hasControlCharacters(trimmed))
        unreadable(std::string("an update's ") + what + " holds control characters.");
    return trimmed.toStdString();
}

std::uint64_t archiveLength(const QString& text) {
    if (text.isEmpty() || text.size() > 20) unreadable("an update has no archive length.");
    std::uint64_t length = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') unreadable("an update's archive length is not a number.");
        length = length * 10 + std::uint64_t(c.unicode() - u'0');
        if (length > UpdateFeed::maximumArchiveBytes)
            unreadable("an update's archive is larger than any release.");
    }
    if (length == 0) unreadable("an update's archive is empty.");
    return length;
}

Item readItem(QXmlStreamReader& reader) {
    const QString ns = QString::fromUtf8(UpdateFeed::updateNamespace.data(),
                                         qsizetype(UpdateFeed::updateNamespace.size()));
    std::optional<QString> build, display, minimumSystem;
    bool hasEnclosure = false;
    Item item;
    while (reader.readNextStartElement()) {
        const bool ours = reader.namespaceUri() == ns;
        const auto name = reader.name();
        if (ours && name == u"version") {
            build = reader.readElementText();
        } else if (ours && name == u"shortVersionString") {
            display = reader.readElementText();
        } else if (ours && name == u"minimumSystemVersion") {
            minimumSystem = reader.readElementText();
        } else if (reader.namespaceUri().isEmpty() && name == u"enclosure") {
            if (hasEnclosure) unreadable("an update has more than one archive.");
            hasEnclosure = true;
            const auto attributes = reader.attributes();
            const QString url = attributes.value(QStringLiteral("url")).toString();
            if (std::size_t(url.size()) > UpdateFeed::maximumUrlLength || url.isEmpty())
                unreadable("an update has no usable archive address.");
            if (!url.startsWith(u"https://"))
                throw UpdateError(UpdateError::insecureAddress,
                                  "The update feed names an archive address that is not https.");
            item.archiveUrl = url.toStdString();
            item.archiveLength = archiveLength(attributes.value(QStringLiteral("length")).toString());
            const QString signature = attributes.value(ns, QStringLiteral("edSignature")).toString();
            if (signature.isEmpty() ||
                std::size_t(signature.size()) > UpdateFeed::maximumSignatureLength)
                unreadable("an update's archive has no signature.");
            item.archiveSignature = signature.toStdString();
            const QString digest = attributes.value(ns, QStringLiteral("sha256")).toString();
            if (!UpdateRelease::isSha256(digest.toStdString()))
                unreadable("an update's archive has no SHA-256 digest.");
            item.archiveSha256 = digest.toStdString();
            reader.skipCurrentElement();
        } else {
            reader.skipCurrentElement();
        }
    }
    if (!build || !display || !hasEnclosure) unreadable("an update lacks its build, version or archive.");
    // Taken as it stands, not trimmed: a build is the plain number and nothing around it.
    item.buildVersion = build->toStdString();
    if (!UpdateBuild::isValid(item.buildVersion))
        unreadable("an update's build is not a plain number.");
    item.displayVersion = shownText(*display, "version");
    if (minimumSystem) item.minimumSystemVersion = shownText(*minimumSystem, "system version");
    return item;
}

}  // namespace

std::vector<Item> UpdateFeed::parse(std::string_view xml) {
    if (xml.size() > maximumBytes)
        throw UpdateError(UpdateError::feedTooLarge, "The update feed is larger than any feed.");
    QXmlStreamReader reader(QByteArray(xml.data(), qsizetype(xml.size())));
    std::vector<Item> items;
    bool sawRss = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        // Refusing the document type refuses every entity declaration with it.
        if (token == QXmlStreamReader::DTD) unreadable("it declares a document type.");
        if (token == QXmlStreamReader::EntityReference) unreadable("it refers to an entity.");
        if (token != QXmlStreamReader::StartElement) continue;
        if (!sawRss) {
            if (reader.name() != u"rss") unreadable("it is not a release feed.");
            sawRss = true;
            continue;
        }
        if (reader.name() == u"item" && reader.namespaceUri().isEmpty()) {
            if (items.size() == maximumItems) unreadable("it lists too many updates.");
            items.push_back(readItem(reader));
        }
    }
    if (reader.hasError())
        unreadable(reader.errorString().toStdString() + " (line " +
                   std::to_string(reader.lineNumber()) + ").");
    if (!sawRss) unreadable("it is empty.");
    return items;
}

std::optional<Item> UpdateFeed::newestUpdate(const std::vector<Item>& items,
                                             std::string_view currentBuild,
                                             std::string_view systemVersion) {
    std::optional<Item> newest;
    for (const auto& item : items) {
        if (!UpdateBuild::isNewer(item.buildVersion, currentBuild)) continue;
        if (item.minimumSystemVersion &&
            UpdateVersionOrder::compare(systemVersion, *item.minimumSystemVersion) < 0)
            continue;
        if (!newest || UpdateBuild::isNewer(item.buildVersion, newest->buildVersion))
            newest = item;
    }
    return newest;
}

std::optional<std::string> UpdateFeed::highestBuild(const std::vector<Item>& items) {
    std::optional<std::string> highest;
    for (const auto& item : items)
        if (!highest || UpdateBuild::isNewer(item.buildVersion, *highest)) highest = item.buildVersion;
    return highest;
}

}  // namespace murmurline
