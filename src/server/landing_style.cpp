// The default style sheet of the landing page.
//
// Two complete sets of rules: the first brings the page in with one-off
// entrance animations, the second keeps it moving with endless ones. The
// second set comes later, so it wins wherever the two differ; a browser that
// drops one of the animation rules still gets a complete look from the other.
// The list spans the column so that the cards' 80% is of the window, not of
// their own text. The cards float with the separate "translate" property so that the hover
// "transform" adds to the floating instead of being overridden by it.
#include "server/landing_page.h"

namespace spacetally::server {
namespace {

// The second set doesn't fully replace the first: h2 and p name no animation there, so they keep
// the first set's fadeIn. Media queries add no weight, so the phone rules must follow the last
// plain h1 and li; on a 700px window h1 is 3.5em, not 4.5em. The selector li:nth-child(2)
// outweighs li, so its delay must be restated: without the 2.5s the first set's 0.2s would hold.
// The background shorthand resets background-size, so the 400% must come after it. A running
// animation overrides a plain transform, so a:hover stops pulse to let its scale(1.1) show.
constexpr std::string_view kStyle = R"css(
		body {
			min-height: 100vh;
			display: flex;
			flex-direction: column;
			align-items: center;
			justify-content: center;
			text-align: center;
			margin: 0;
			padding: 0;
			font-family: Arial, sans-serif;
			font-size: 18px;
			line-height: 1.8;
			color: #ffffff;
			background: linear-gradient(45deg, #6e7dff, #00b5e2);
			animation: fadeIn 1s ease-in;
		}
		h1 {
			font-size: 4em;
			font-weight: bold;
			color: #ffffff;
			text-shadow: 2px 2px 8px rgba(0, 0, 0, 0.3);
			margin: 20px 0;
			animation: slideDown 1s ease-out;
		}
		h2 {
			font-size: 2em;
			color: #f0f0f0;
			margin: 15px 0;
			animation: fadeIn 1.5s ease-in;
		}
		ul {
			list-style-type: none;
			width: 100%;
			padding: 0;
			margin: 50px 0;
			display: flex;
			flex-direction: column;
			align-items: center;
		}
		li {
			background: rgba(255, 255, 255, 0.15);
			border-radius: 20px;
			padding: 25px;
			margin: 15px 0;
			font-size: 1.6em;
			width: 80%;
			max-width: 600px;
			backdrop-filter: blur(10px);
			transition: transform 0.3s ease, box-shadow 0.3s ease;
			animation: slideUp 0.8s ease-out both;
		}
		li:nth-child(2) {
			animation-delay: 0.2s;
		}
		li:hover {
			transform: translateY(-5px) scale(1.05);
			box-shadow: 0 10px 25px rgba(0, 0, 0, 0.2);
		}
		a {
			display: inline-block;
			color: #ffffff;
			font-weight: bold;
			font-size: 1.5em;
			text-decoration: none;
			padding: 12px 25px;
			border-radius: 12px;
			background: rgba(255, 255, 255, 0.15);
			transition: background 0.3s ease, transform 0.3s ease;
		}
		a:hover {
			background: rgba(255, 255, 255, 0.25);
			transform: scale(1.1);
		}
		p {
			font-size: 1.5em;
			color: #e0e0e0;
			text-align: center;
			max-width: 800px;
			margin-top: 20px;
			animation: fadeIn 1s ease-in;
		}
		.version {
			font-size: 1.3em;
			color: #f5f5f5;
			margin-top: 50px;
		}
		button {
			font-size: 1.2em;
			color: #ffffff;
			background: rgba(255, 255, 255, 0.2);
			border: none;
			border-radius: 10px;
			padding: 10px 20px;
			cursor: pointer;
			transition: background 0.3s ease;
		}
		button:hover {
			background: rgba(255, 255, 255, 0.3);
		}
		@keyframes fadeIn {
			from { opacity: 0; }
			to { opacity: 1; }
		}
		@keyframes slideDown {
			from { opacity: 0; transform: translateY(-40px); }
			to { opacity: 1; transform: translateY(0); }
		}
		@keyframes slideUp {
			from { opacity: 0; transform: translateY(40px); }
			to { opacity: 1; transform: translateY(0); }
		}
		@media (max-width: 768px) {
			h1 { font-size: 3em; }
			li { width: 90%; font-size: 1.3em; }
		}

		body {
			min-height: 100vh;
			display: flex;
			flex-direction: column;
			align-items: center;
			justify-content: center;
			text-align: center;
			margin: 0;
			padding: 0;
			font-family: Arial, sans-serif;
			font-size: 18px;
			line-height: 1.8;
			color: #ffffff;
			background: linear-gradient(45deg, #6e7dff, #00b5e2);
			background-size: 400% 400%;
			animation: gradientShift 8s ease infinite;
		}
		h1 {
			font-size: 4.5em;
			font-weight: bold;
			color: #ffffff;
			text-shadow: 3px 3px 10px rgba(0, 0, 0, 0.35);
			margin: 20px 0;
			animation: bob 3s ease-in-out infinite;
		}
		h2 {
			font-size: 2.2em;
			color: #f0f0f0;
			margin: 15px 0;
		}
		ul {
			list-style-type: none;
			width: 100%;
			padding: 0;
			margin: 50px 0;
			display: flex;
			flex-direction: column;
			align-items: center;
		}
		li {
			background: rgba(255, 255, 255, 0.15);
			border-radius: 20px;
			padding: 25px;
			margin: 15px 0;
			font-size: 1.6em;
			width: 80%;
			max-width: 600px;
			backdrop-filter: blur(10px);
			-webkit-backdrop-filter: blur(10px);
			transition: transform 0.3s ease, box-shadow 0.3s ease;
			animation: float 5s ease-in-out infinite alternate;
		}
		li:nth-child(2) {
			animation-delay: 2.5s;
		}
		li:hover {
			transform: translateY(-5px) scale(1.05);
			box-shadow: 0 12px 30px rgba(0, 0, 0, 0.25);
		}
		a {
			display: inline-block;
			color: #ffffff;
			font-weight: bold;
			font-size: 1.5em;
			text-decoration: none;
			padding: 12px 25px;
			border-radius: 12px;
			background: rgba(255, 255, 255, 0.15);
			transition: background 0.3s ease, transform 0.3s ease;
			animation: pulse 3s ease-in-out infinite;
		}
		a:hover {
			background: rgba(255, 255, 255, 0.25);
			transform: scale(1.1);
			animation: none;
		}
		p {
			font-size: 1.5em;
			color: #e0e0e0;
			text-align: center;
			max-width: 800px;
			margin-top: 20px;
		}
		.version {
			font-size: 1.3em;
			color: #f0f0f0;
			margin-top: 50px;
		}
		button {
			font-size: 1.2em;
			color: #ffffff;
			background: rgba(255, 255, 255, 0.2);
			border: none;
			border-radius: 10px;
			padding: 10px 20px;
			cursor: pointer;
			transition: background 0.3s ease, transform 0.3s ease;
		}
		button:hover {
			background: rgba(255, 255, 255, 0.3);
			transform: scale(1.05);
		}
		@keyframes gradientShift {
			0% { background-position: 0% 50%; }
			50% { background-position: 100% 50%; }
			100% { background-position: 0% 50%; }
		}
		@keyframes bob {
			0%, 100% { transform: translateY(0); }
			50% { transform: translateY(-10px); }
		}
		@keyframes float {
			from { translate: 0 0; }
			to { translate: 0 -10px; }
		}
		@keyframes pulse {
			0%, 100% { transform: scale(1); }
			50% { transform: scale(1.05); }
		}
		@media (max-width: 768px) {
			h1 { font-size: 3.5em; }
			li { width: 90%; font-size: 1.4em; }
		}
)css";

}  // namespace

// The view points into a string literal, which lives as long as the program, so callers may keep
// it without copying and call this from any thread. The text is the raw literal unchanged,
// including its leading line break and tabs, and carries no style tags of its own. The constant is
// local to this file, so other files reach the sheet through this function.
std::string_view DefaultLandingStyle() { return kStyle; }

}  // namespace spacetally::server
