#pragma once
#include <string>
#include <vector>

// The credentials an address carries in its own text: the user and password before the host
// ("rtsp://user:pass@camera/live") and the values of query parameters that are tokens
// ("?token=...", "?api_key=...", "?sig=..."). Works on the text as written, so that
// everything else of the address stays byte for byte what the operator entered, whatever
// its encoding. Stateless; any thread.
class UrlCredentials {
public:
    explicit UrlCredentials(const std::string& url);

    bool present() const;
    // The address with each credential that is set replaced by `mask`.
    std::string masked(const std::string& mask) const;
    // The same for the query tokens only; the login before the host stays as written.
    std::string maskedTokens(const std::string& mask) const;
    // The address with each credential that reads `mask` replaced by the one `stored` holds
    // at the same place (the user, the password, the n-th parameter of a name), but only when
    // both addresses name the same scheme, host and port. A masked credential that gets
    // nothing back is emptied and `complete` is false.
    std::string restored(const std::string& stored, const std::string& mask, bool& complete) const;
    // Whether any credential reads `mask`.
    bool carries(const std::string& mask) const;

private:
    // One credential: where its value lies in the text, and the name it goes by.
    struct Piece {
        std::string name; // "user", "password", or the parameter name
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    std::string origin() const; // scheme, host and port, lower case; empty without "://"
    std::string value(const Piece& piece) const { return text.substr(piece.begin, piece.end - piece.begin); }
    // The text with the value of each piece replaced by what `with` gives for it.
    template <class With> std::string replaced(With with) const;

    std::string text;
    std::size_t hostBegin = 0; // after the user information
    std::size_t hostEnd = 0;
    std::vector<Piece> pieces;
};
