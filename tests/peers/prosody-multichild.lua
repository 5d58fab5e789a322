-- The account provider's XMPP service routes the application's iq requests, which carry
-- several children (a wake request's MAC address and addresses, an application list's
-- entries, a current-application report's name and title). Prosody, like RFC 6120,
-- refuses an iq get or set that has more than one child. This module makes the test
-- server behave like the provider: such an iq from a signed-in client is routed to its
-- addressee as it is.
local filters = require "util.filters";
local jid_prep = require "util.jid".prep;

local function route_multichild(stanza, session)
	if stanza.name == "iq" and (stanza.attr.type == "set" or stanza.attr.type == "get")
		and #stanza.tags > 1 and session.type == "c2s" and session.full_jid and stanza.attr.id then
		local to = stanza.attr.to and jid_prep(stanza.attr.to);
		if not to then return stanza; end
		stanza.attr.to = to;
		stanza.attr.from = session.full_jid;
		prosody.core_post_stanza(session, stanza, true);
		return nil;
	end
	return stanza;
end

local function add(session)
	filters.add_filter(session, "stanzas/in", route_multichild, 100);
end

filters.add_filter_hook(add);
function module.unload()
	filters.remove_filter_hook(add);
end
