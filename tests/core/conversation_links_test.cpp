/*
 * Checks the links that open a conversation, first as plain text and then through the
 * application's commands. A link joins a project id and a conversation id, and exactly one
 * spelling is accepted, so building and parsing are exact inverses. The commands add the state on
 * disk: creating a link needs an available chat, and resolving one reads the project's task file
 * or the saved conversation. Requests, links and storage each have their own errors, and the tests
 * tell them apart.
 */
#include "studio-core/conversation_links.hpp"

#include "core/conversations_fixture.hpp"

#include <gtest/gtest.h>

using conversation_test::Project;
using studio_core::Json;
namespace links = studio_core::conversation_links;
namespace conversations = studio_core::conversations;
namespace fs = std::filesystem;

namespace {

// Both ids are in lower case with hyphens, the form the parser accepts. They stand above LINK
// because it is built from them when the program starts.
const std::string PROJECT = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string CHAT = "conversation-0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string LINK = "rivevader://conversation/" + PROJECT + "/" + CHAT;

}  // namespace

// Goes from ids to link to ids and back to the link, with fixed ids, extreme ones and freshly made
// ones.
TEST(ConversationLinks, ParseAndBuildRoundTripByteForByte) {
    struct Case {
        std::string project;
        std::string conversation;
    };
    std::vector<Case> cases = {
        {PROJECT, CHAT},
        {"00000000-0000-0000-0000-000000000000", "conversation-ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {studio_core::files::id(), conversation_test::new_id()},
    };
    for (const Case& c : cases) {
        auto link = links::conversation_link_url(c.project, c.conversation);
        ASSERT_TRUE(link.ok()) << c.project;
        // The length is fixed because each part is: 25 characters of prefix, 36 for the project, a
        // slash and 49 for the conversation make 111.
        EXPECT_EQ(link->size(), links::LINK_LENGTH);
        auto ids = links::parse_conversation_link(*link);
        ASSERT_TRUE(ids.ok());
        EXPECT_EQ(ids->project_id, c.project);
        EXPECT_EQ(ids->conversation_id, c.conversation);
        // Building again from the parsed ids shows that parsing loses nothing.
        EXPECT_EQ(*links::conversation_link_url(ids->project_id, ids->conversation_id), *link);
    }
}

TEST(ConversationLinks, EveryOtherSpellingIsRefused) {
    std::string upper_project = PROJECT;
    // The sample id contains letters, so changing the case really gives a different text.
    for (char& c : upper_project) c = static_cast<char>(std::toupper(c));
    std::string bare_project = PROJECT;
    std::erase(bare_project, '-');
    // Many of these would be equal or harmless to a general URL parser, such as other case, a
    // port, a query or a doubled slash. The lengths are chosen too: 110 characters is one short of
    // a full link, and the padded link comes to 513.
    std::vector<std::string> refused = {
        LINK + "/",
        "RIVEVADER://conversation/" + PROJECT + "/" + CHAT,
        "rivevader://Conversation/" + PROJECT + "/" + CHAT,
        "rivevader://conversation/" + upper_project + "/" + CHAT,
        "rivevader://conversation/" + bare_project + "/" + CHAT,
        "rivevader://conversation/{" + PROJECT + "}/" + CHAT,
        "rivevader://conversation//" + PROJECT + "/" + CHAT,
        "rivevader://conversation/" + PROJECT + "//" + CHAT,
        "rivevader://conversation/" + PROJECT + "/" + CHAT.substr(13),
        "rivevader://conversation/" + PROJECT,
        "rivevader://conversation:80/" + PROJECT + "/" + CHAT,
        "rivevader://user@conversation/" + PROJECT + "/" + CHAT,
        LINK + "?x=1",
        LINK + "#top",
        LINK.substr(0, 110),
        "https://conversation/" + PROJECT + "/" + CHAT,
        LINK + std::string(512 - LINK.size() + 1, 'a'),
        "rivevader://conversation/" + PROJECT + "/" + CHAT.substr(0, 40) + "é",
        "",
    };
    for (const std::string& link : refused) {
        auto parsed = links::parse_conversation_link(link);
        // Stops at a link that was accepted, since reading the error of a good result would make
        // no sense.
        ASSERT_FALSE(parsed.ok()) << link;
        EXPECT_EQ(parsed.error(), links::INVALID_LINK) << link;
    }
    // The builder applies the same rules as the parser, so it cannot hand out a link that would be
    // refused later.
    EXPECT_EQ(links::conversation_link_url(upper_project, CHAT).error(), links::INVALID_LINK);
    EXPECT_EQ(links::conversation_link_url(PROJECT, "conversation-x").error(), links::INVALID_LINK);
}

// Follows a link from creation to resolving, then removes files step by step to show which one
// each lookup needs.
TEST(ConversationLinkCommands, CreateAndResolve) {
    Project p;
    std::string first = p.run("conversation_list")["activeId"];
    // The new chat becomes the active one, and that leaves the first to be found through its saved
    // file.
    std::string second = p.run("conversation_create", Json{{"title", "Second"}})["activeId"];

    Json made = p.studio.invoke("conversation_link_create", Json{{"projectId", p.id}, {"conversationId", first}}).value();
    std::string url = made["url"];
    EXPECT_EQ(url, "rivevader://conversation/" + p.id + "/" + first);
    Json resolved = p.studio.invoke("conversation_link_resolve", Json{{"url", url}}).value();
    EXPECT_EQ(resolved["url"], url);
    // The project comes back as the full registry record, so the caller needs no second lookup.
    EXPECT_EQ(resolved["project"], p.record);
    EXPECT_EQ(resolved["conversation"]["id"], first);
    std::vector<std::string> keys;
    for (auto it = resolved["conversation"].begin(); it != resolved["conversation"].end(); ++it) keys.push_back(it.key());
    // The conversation is a summary of seven fields; its messages are not part of the answer.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "title", "pinned", "archived", "createdAt", "updatedAt"}));

    // The active chat resolves through the project's task file.
    fs::remove(p.saved(second));
    // The saved file of this chat is gone, and the link still resolves because the chat is active.
    EXPECT_TRUE(p.studio.invoke("conversation_link_resolve", Json{{"url", "rivevader://conversation/" + p.id + "/" + second}}).ok());
    fs::remove(p.task_path());
    // With the task file gone as well there is no source left, and the lookup fails as a file
    // error and not as a bad link.
    EXPECT_EQ(p.studio.invoke("conversation_link_resolve", Json{{"url", "rivevader://conversation/" + p.id + "/" + second}}).error(),
              studio_core::files::FILE_FAILURE);

    struct Case {
        std::string name;
        Json input;
        std::string_view error;
    };
    // The first two have the wrong shape of request; the third has the right shape but a bad link
    // inside, and so gets the other error.
    std::vector<Case> cases = {
        {"extra key", Json{{"url", url}, {"more", 1}}, links::INVALID_LINK_REQUEST},
        {"url not text", Json{{"url", 1}}, links::INVALID_LINK_REQUEST},
        {"bad link", Json{{"url", url + "/"}}, links::INVALID_LINK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p.studio.invoke("conversation_link_resolve", c.input).error(), c.error) << c.name;
    }
    // A missing conversation id is an error of the request, found before a link is built.
    EXPECT_EQ(p.studio.invoke("conversation_link_create", Json{{"projectId", p.id}}).error(), links::INVALID_LINK_REQUEST);
    // A project id that is not canonical never reaches the registry.
    EXPECT_EQ(p.studio.invoke("conversation_link_create", Json{{"projectId", "p1"}, {"conversationId", first}}).error(),
              links::INVALID_LINK);

    // Archiving comes last because it changes the first chat for good. From then on no new link to
    // it is given out.
    p.run("conversation_update", Json{{"conversationId", first}, {"archived", true}});
    EXPECT_EQ(p.studio.invoke("conversation_link_create", Json{{"projectId", p.id}, {"conversationId", first}}).error(),
              links::CHAT_UNAVAILABLE);
}

// The first chat is not active here, so resolving it has to go through its saved file, which is
// what the test spoils.
TEST(ConversationLinkCommands, UnsafeFoldersAndHistory) {
    Project p;
    std::string first = p.run("conversation_list")["activeId"];
    std::string second = p.run("conversation_create", Json{{"title", "Second"}})["activeId"];
    Json input{{"url", "rivevader://conversation/" + p.id + "/" + first}};

    fs::remove(p.saved(first));
    // A folder in place of the file is reported as unsafe, while a path with nothing there is a
    // plain file failure.
    fs::create_directories(p.saved(first));
    EXPECT_EQ(p.studio.invoke("conversation_link_resolve", input).error(), conversations::STORAGE_FILE_UNSAFE);
    fs::remove(p.saved(first));
    EXPECT_EQ(p.studio.invoke("conversation_link_resolve", input).error(), studio_core::files::FILE_FAILURE);

    // The content is moved and stays complete; only the link in the path is new. The store is
    // refused even though the files could be read through it.
    fs::rename(p.store(), p.dir / "moved");
    fs::create_directory_symlink(p.dir / "moved", p.store());
    EXPECT_EQ(p.studio.invoke("conversation_link_resolve", input).error(), links::FOLDER_UNSAFE);
    // Confirms that the second chat is a separate one, on which the steps above depend.
    EXPECT_NE(second, first);
}
